// velm_decode: prints the records of the module's UTF-16LE files as UTF-8 lines.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common_options.h"
#include "tools/record_decoder.h"
#include "velmlog.h"

namespace {

// Prints the records of each named file, one output line per record, as plain text or JSON. main
// reads the whole command line before it opens a file, so an option also applies to files named
// ahead of it. DecodeFile then loads a file, looks for its first fault, decodes the bytes up to
// there (or all of them when lenient) and passes each record to PrintLine, which converts it to
// UTF-8 and leaves the JSON form to JsonLine. Records go to standard output and faults to standard
// error. A failed file sets the exit status to 1 but does not stop the files after it.
constexpr const char* kHelp =
    "NAME\n"
    "    velm_decode - print the records of VELMLog's audit log, BlackBox files and file.txt\n"
    "\n"
    "SYNOPSIS\n"
    "    velm_decode [-f] [--json] [--lenient] FILE...\n"
    "    velm_decode --help | --version\n"
    "\n"
    "DESCRIPTION\n"
    "    Reads each FILE, a UTF-16LE file as the module writes it (VELMLog/PluginLog.txt,\n"
    "    VELMLog/BlackBoxFile_<n>.velm, VELMLog/file.txt), and prints one line of UTF-8 per\n"
    "    record: \"<uid>|<category>|<text>\" for records, \"<uid><TAB><type><TAB><path>\" for\n"
    "    the entries of file.txt. A FILE of \"-\" is standard input.\n"
    "\n"
    "    A file is checked first: it must begin with the byte-order mark FF FE, have an even\n"
    "    length, hold no NUL, no CR or LF outside a CR LF and no unpaired surrogate, and end\n"
    "    with CR LF. The first fault is reported with the file's name, the byte offset and\n"
    "    what is wrong, after the records before it; the rest of that file is not printed.\n"
    "\n"
    "OPTIONS\n"
    "    -f, --with-name  begin every line with the file's name and a tab\n"
    "    --json           print one JSON object per line: file, offset (bytes), and uid,\n"
    "                     category, text (records) or uid, type, path (file.txt); a line\n"
    "                     that is no record has null uid and category\n"
    "    --lenient        print everything that can be read; faults are warnings, not errors\n"
    "                     (a PluginLog.txt being written can end in a partial record)\n"
    "    --help           show this text\n"
    "    --version        show the version\n"
    "\n"
    "EXIT STATUS\n"
    "    0  every file was read and is sound (with --lenient: was read)\n"
    "    1  a file could not be read, is a directory, or has a fault\n"
    "    2  wrong usage\n"
    "\n"
    "EXAMPLES\n"
    "    velm_decode /opt/agent/VELMLog/PluginLog.txt\n"
    "    velm_decode --json /opt/agent/VELMLog/BlackBoxFile_*.velm\n";

// Filled by main and read-only from there on. With bJson set bWithName has no effect, because the
// JSON object names the file anyway.
struct Options {
  bool bWithName = false;
  bool bJson = false;
  bool bLenient = false;
};

// Appends strText as a quoted JSON string. Bytes from 0x80 up are copied unchanged, so the text
// must be UTF-8 already.
void JsonString(std::string* pOut, const std::string& strText) {
  pOut->push_back('"');
  // The loop variable is unsigned because a byte such as 0xC3 would be negative as a signed char
  // and pass for a control character below 0x20.
  for (unsigned char c : strText) {
    switch (c) {
      case '"':
        *pOut += "\\\"";
        break;
      case '\\':
        *pOut += "\\\\";
        break;
      case '\n':
        *pOut += "\\n";
        break;
      case '\r':
        *pOut += "\\r";
        break;
      case '\t':
        *pOut += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          *pOut += buf;
        } else {
          pOut->push_back(static_cast<char>(c));
        }
    }
  }
  pOut->push_back('"');
}

// A decimal 32-bit number, as the module writes one.
bool IsNumber(const std::string& strText) {
  size_t i = !strText.empty() && strText[0] == '-' ? 1 : 0;
  // Refuses an empty text and a lone "-". The limit of ten digits keeps std::stoll within its
  // range so that it cannot throw; 9999999999 gets past this test and falls at the range check
  // below.
  if (i >= strText.size() || strText.size() - i > 10) return false;
  for (; i < strText.size(); ++i)
    if (strText[i] < '0' || strText[i] > '9') return false;
  const long long n = std::stoll(strText);
  return n >= -2147483648LL && n <= 2147483647LL;
}

// Goes by the last path component alone, ignoring ASCII case and taking both kinds of slash, so
// "C:\VELMLog\FILE.TXT" counts. Standard input ("-") is treated as ordinary records.
bool IsFailedList(const std::string& strPath) {
  const size_t nSlash = strPath.find_last_of("/\\");
  std::string strName = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
  for (char& c : strName) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return strName == "file.txt";
}

// One record or file.txt entry as JSON: its fields when the line has the form, else the text.
std::string JsonLine(const std::string& strFile, size_t nOffset, const std::string& strLine,
                     bool bFailedList) {
  std::string out = "{\"file\":";
  JsonString(&out, strFile);
  out += ",\"offset\":" + std::to_string(nOffset);
  const char cSep = bFailedList ? '\t' : '|';
  const size_t nFirst = strLine.find(cSep);
  // Only the first two separators split the line; later ones belong to the last field.
  // "7|audit|a|b" gives uid 7, category "audit" and text "a|b".
  const size_t nSecond = nFirst == std::string::npos ? nFirst : strLine.find(cSep, nFirst + 1);
  const bool bFields = nSecond != std::string::npos && IsNumber(strLine.substr(0, nFirst)) &&
                       (!bFailedList || IsNumber(strLine.substr(nFirst + 1, nSecond - nFirst - 1)));
  if (bFields) {
    // Going through a number drops leading zeros, which JSON does not allow: "007" is written as
    // 7.
    out += ",\"uid\":" + std::to_string(std::stoll(strLine.substr(0, nFirst)));
    const std::string strMiddle = strLine.substr(nFirst + 1, nSecond - nFirst - 1);
    if (bFailedList) {
      out += ",\"type\":" + std::to_string(std::stoll(strMiddle)) + ",\"path\":";
    } else {
      out += ",\"category\":";
      JsonString(&out, strMiddle);
      out += ",\"text\":";
    }
    JsonString(&out, strLine.substr(nSecond + 1));
  } else {
    // The line lacks the expected form, so it is kept whole in the last field and nothing of it is
    // lost.
    out += bFailedList ? ",\"uid\":null,\"type\":null,\"path\":"
                       : ",\"uid\":null,\"category\":null,\"text\":";
    JsonString(&out, strLine);
  }
  out += "}";
  return out;
}

void PrintLine(const Options& options, const std::string& strFile, size_t nOffset,
               const std::u16string& strText, bool bFailedList) {
  const std::string strUtf8 = velm::tools::ToUtf8(strText);
  std::string out;
  if (options.bJson) {
    out = JsonLine(strFile, nOffset, strUtf8, bFailedList);
  } else {
    if (options.bWithName) out = strFile + "\t";
    out += strUtf8;
  }
  out.push_back('\n');
  // Written by length, because lenient decoding can leave a NUL in the text, and a %s would stop
  // there.
  fwrite(out.data(), 1, out.size(), stdout);
}

// Prints one file's records; false when it cannot be read or (strict) has a fault.
bool DecodeFile(const Options& options, const std::string& strPath) {
  const std::string strName = strPath == "-" ? "(standard input)" : strPath;
  std::string data;
  std::string strError;
  if (!velm::tools::ReadWholeFile(strPath, &data, &strError)) {
    fprintf(stderr, "velm_decode: %s\n", strError.c_str());
    return false;
  }
  velm::tools::Fault fault;
  const bool bFault = velm::tools::FindFault(data.data(), data.size(), &fault);
  // Strictly, the records before the fault are printed and nothing after it.
  size_t nEnd = data.size();
  // Cutting at the fault leaves the start of a faulty line in strTail, which is not printed in
  // strict mode. A missing byte-order mark has offset 0, so nothing of such a file appears.
  if (bFault && !options.bLenient) nEnd = fault.nOffset;
  const velm::tools::RecordFile file = velm::tools::DecodeRecords(data.data(), nEnd);
  const bool bFailedList = IsFailedList(strPath);
  for (size_t i = 0; i < file.records.size(); ++i) {
    PrintLine(options, strName, file.offsets[i], file.records[i], bFailedList);
  }
  if (options.bLenient && !file.strTail.empty()) {
    // The tail starts behind the last record's text and its CR LF, two bytes per unit: a record
    // "A" at offset 2 puts it at 2 + 2 * (1 + 2) = 8. Without records it starts behind the mark,
    // if there is one.
    const size_t nTailOffset = file.records.empty()
                                   ? (file.bHasByteOrderMark ? 2 : 0)
                                   : file.offsets.back() + 2 * (file.records.back().size() + 2);
    PrintLine(options, strName, nTailOffset, file.strTail, bFailedList);
  }
  // Flushed first, so that the message on standard error follows the records it refers to when
  // both streams go to one place.
  fflush(stdout);
  if (bFault) {
    fprintf(stderr, "velm_decode: %s: %s at byte offset %zu: %s\n", strName.c_str(),
            options.bLenient ? "warning" : "error", fault.nOffset, fault.strWhat.c_str());
  }
  return !bFault || options.bLenient;
}

// Returns the exit status for wrong usage, so that main can report and leave in one statement.
int Usage(const char* pszWhat) {
  fprintf(stderr,
          "velm_decode: %s\nusage: velm_decode [-f] [--json] [--lenient] FILE...\n"
          "Try 'velm_decode --help' for more information.\n",
          pszWhat);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options;
    std::vector<std::string> files;
    bool bOptionsEnd = false;
    for (int i = 1; i < argc; ++i) {
      const std::string strArg = argv[i];
      // A lone "-" and an empty argument are file names, as is everything after "--".
      if (bOptionsEnd || strArg == "-" || strArg.empty() || strArg[0] != '-') {
        files.push_back(strArg);
      } else if (strArg == "--") {
        bOptionsEnd = true;
      } else if (velm::tools::AnswerCommonOption(strArg, kHelp, "velm_decode")) {
        return 0;
      } else if (strArg == "-f" || strArg == "--with-name") {
        options.bWithName = true;
      } else if (strArg == "--json") {
        options.bJson = true;
      } else if (strArg == "--lenient") {
        options.bLenient = true;
      } else {
        return Usage(("unknown option " + strArg).c_str());
      }
    }
    if (files.empty()) return Usage("no FILE given");
    int nStatus = 0;
    for (const std::string& strFile : files) {
      if (!DecodeFile(options, strFile)) nStatus = 1;
    }
    return nStatus;
  } catch (...) {
    fprintf(stderr, "velm_decode: out of memory\n");
    return 1;
  }
}
