// velm_decode: prints the records of audit log and BlackBox files as UTF-8 lines.
//
//   velm_decode [-f] FILE...
//     -f   begin every line with the file's name and a tab
//
// A last line without its CR LF is printed too and reported on stderr. Exit status 1 when a
// file cannot be read, 2 for a usage error.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/record_decoder.h"
#include "velmlog.h"

namespace {

void PrintLine(bool bWithName, const char* pszFile, const std::u16string& strText) {
  const std::string strUtf8 = velm::tools::ToUtf8(strText);
  if (bWithName) {
    fputs(pszFile, stdout);
    fputc('\t', stdout);
  }
  fwrite(strUtf8.data(), 1, strUtf8.size(), stdout);
  fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool bWithName = false;
  int nFirst = 1;
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("velm_decode %s\n", VELMLOG_VERSION_STRING);
    return 0;
  }
  if (nFirst < argc && strcmp(argv[nFirst], "-f") == 0) {
    bWithName = true;
    ++nFirst;
  }
  if (nFirst >= argc) {
    fprintf(stderr, "usage: velm_decode [-f] FILE...\n");
    return 2;
  }
  int nStatus = 0;
  for (int i = nFirst; i < argc; ++i) {
    velm::tools::RecordFile file;
    std::string strError;
    if (!velm::tools::ReadRecordFile(argv[i], &file, &strError)) {
      fprintf(stderr, "velm_decode: %s\n", strError.c_str());
      nStatus = 1;
      continue;
    }
    if (!file.bHasByteOrderMark) fprintf(stderr, "velm_decode: %s: no byte-order mark\n", argv[i]);
    for (const std::u16string& strRecord : file.records) PrintLine(bWithName, argv[i], strRecord);
    if (!file.strTail.empty()) {
      fprintf(stderr, "velm_decode: %s: last record has no line end\n", argv[i]);
      PrintLine(bWithName, argv[i], file.strTail);
    }
    if (file.bOddByte) fprintf(stderr, "velm_decode: %s: ends in half a character\n", argv[i]);
  }
  fflush(stdout);
  return nStatus;
}
