// velm_decode: prints the records of the module's UTF-16LE files as UTF-8 lines.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include "platform/win32/win32_windows.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/install_layout.h"
#include "platform/ascii_case.h"
#include "store/record_format.h"
#include "tools/common_options.h"
#include "tools/record_decoder.h"
#include "velmlog.h"

namespace {

constexpr const char* kHelp =
    "NAME\n"
    "    velm_decode - print the records of VELMLog's audit log, BlackBox files and file.txt\n"
    "\n"
    "SYNOPSIS\n"
    "    velm_decode [-f] [--json] [--lenient] [FILE...]\n"
    "    velm_decode --follow [--records N] [-f] [--json] FILE\n"
    "    velm_decode --help | --version\n"
    "\n"
    "DESCRIPTION\n"
    "    Reads each FILE, a UTF-16LE file as the module writes it (VELMLog/PluginLog.txt,\n"
    "    VELMLog/BlackBoxFile_<n>.velm, VELMLog/file.txt), and prints one line of UTF-8 per\n"
    "    record: \"<uid>|<category>|<text>\" for records, \"<uid><TAB><type><TAB><path>\" for\n"
    "    the entries of file.txt. A FILE of \"-\", or no FILE, is standard input.\n"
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
    "                     that is no record has null uid and category; a last record cut\n"
    "                     off before its line end (--lenient) has \"partial\": true\n"
    "    --lenient        print everything that can be read; faults are warnings, not errors\n"
    "                     (a PluginLog.txt being written can end in a partial record)\n"
    "    --follow         as tail -F: print the records of FILE, then each record appended\n"
    "                     to it, until interrupted; when the file is replaced (a rotation\n"
    "                     moves PluginLog.txt away and the next record creates it anew) or\n"
    "                     made shorter, go on from the beginning of the new file. A record\n"
    "                     is printed once its line end is written.\n"
    "    --records N      with --follow: end after N records\n"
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
    "    velm_decode --follow /opt/agent/VELMLog/PluginLog.txt\n"
    "    velm_decode --json /opt/agent/VELMLog/BlackBoxFile_*.velm\n";

struct Options {
  bool bWithName = false;
  bool bJson = false;
  bool bLenient = false;
  bool bFollow = false;
  // With bFollow: records to print before the end; 0 for no end.
  uint64_t nRecords = 0;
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

// The byte-order mark and the line end as the bytes of a file read.
const std::string_view kByteOrderMark(reinterpret_cast<const char*>(velm::BYTE_ORDER_MARK),
                                      sizeof velm::BYTE_ORDER_MARK);
const std::string_view kLineEnd(reinterpret_cast<const char*>(velm::LINE_END_BYTES),
                                sizeof velm::LINE_END_BYTES);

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

bool IsFailedList(const std::string& strPath) {
  const size_t nSlash = strPath.find_last_of("/\\");
  return velm::EqualNoCase(nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1),
                           velm::FAILED_LIST_FILE);
}

// One record or file.txt entry as JSON: its fields when the line has the form, else the text.
std::string JsonLine(const std::string& strFile, size_t nOffset, const std::string& strLine,
                     bool bFailedList, bool bPartial) {
  std::string out = "{\"file\":";
  JsonString(&out, strFile);
  out += ",\"offset\":" + std::to_string(nOffset);
  const char cSeparator =
      bFailedList ? velm::FAILED_LINE_FIELD_SEPARATOR : velm::RECORD_FIELD_SEPARATOR;
  velm::LineFields fields;
  const bool bFields = velm::SplitLineFields(strLine, cSeparator, &fields) &&
                       IsNumber(std::string(fields.strFirst)) &&
                       (!bFailedList || IsNumber(std::string(fields.strSecond)));
  if (bFields) {
    out += ",\"uid\":" + std::to_string(std::stoll(std::string(fields.strFirst)));
    const std::string strMiddle(fields.strSecond);
    if (bFailedList) {
      out += ",\"type\":" + std::to_string(std::stoll(strMiddle)) + ",\"path\":";
    } else {
      out += ",\"category\":";
      JsonString(&out, strMiddle);
      out += ",\"text\":";
    }
    JsonString(&out, std::string(fields.strRest));
  } else {
    out += bFailedList ? ",\"uid\":null,\"type\":null,\"path\":"
                       : ",\"uid\":null,\"category\":null,\"text\":";
    JsonString(&out, strLine);
  }
  if (bPartial) out += ",\"partial\":true";
  out += "}";
  return out;
}

// bPartial: the record was cut off before its line end.
void PrintLine(const Options& options, const std::string& strFile, size_t nOffset,
               const std::u16string& strText, bool bFailedList, bool bPartial = false) {
  const std::string strUtf8 = velm::tools::ToUtf8(strText);
  std::string out;
  if (options.bJson) {
    out = JsonLine(strFile, nOffset, strUtf8, bFailedList, bPartial);
  } else {
    if (options.bWithName) out = strFile + "\t";
    out += strUtf8;
  }
  out.push_back('\n');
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
  if (bFault && !options.bLenient) nEnd = fault.nOffset;
  const velm::tools::RecordFile file = velm::tools::DecodeRecords(data.data(), nEnd);
  const bool bFailedList = IsFailedList(strPath);
  for (size_t i = 0; i < file.records.size(); ++i) {
    PrintLine(options, strName, file.offsets[i], file.records[i], bFailedList);
  }
  if (options.bLenient && !file.strTail.empty()) {
    const size_t nTailOffset = file.records.empty()
                                   ? (file.bHasByteOrderMark ? 2 : 0)
                                   : file.offsets.back() + 2 * (file.records.back().size() + 2);
    PrintLine(options, strName, nTailOffset, file.strTail, bFailedList, true);
  }
  fflush(stdout);
  if (bFault) {
    fprintf(stderr, "velm_decode: %s: %s at byte offset %zu: %s\n", strName.c_str(),
            options.bLenient ? "warning" : "error", fault.nOffset, fault.strWhat.c_str());
  }
  return !bFault || options.bLenient;
}

// What a follower reads of a file in one look: the bytes from an offset on, the file's size, and
// what tells this file apart from one put in its place under the same name.
struct FileLook {
  std::string bytes;
  uint64_t nSize = 0;
  uint64_t nIdentity[2] = {};
};

// false when the file cannot be opened now (it may be between a rotation and the next record).
// The file is held open only for the look, and shared with writers, renames and deletions.
bool LookAt(const std::string& strPath, uint64_t nOffset, FileLook* pLook) {
  pLook->bytes.clear();
  char buf[65536];
#if defined(_WIN32)
  HANDLE h = CreateFileA(strPath.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool bInfo = GetFileInformationByHandle(h, &info) != 0;
  if (bInfo) {
    pLook->nSize = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    pLook->nIdentity[0] = info.dwVolumeSerialNumber;
    pLook->nIdentity[1] = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  }
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(nOffset);
  if (bInfo && nOffset <= pLook->nSize && SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) {
    DWORD dwRead = 0;
    while (ReadFile(h, buf, sizeof buf, &dwRead, nullptr) && dwRead > 0)
      pLook->bytes.append(buf, dwRead);
  }
  CloseHandle(h);
  return bInfo;
#else
  const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool bInfo = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  if (bInfo) {
    pLook->nSize = static_cast<uint64_t>(st.st_size);
    pLook->nIdentity[0] = static_cast<uint64_t>(st.st_dev);
    pLook->nIdentity[1] = static_cast<uint64_t>(st.st_ino);
  }
  if (bInfo && nOffset <= pLook->nSize &&
      lseek(fd, static_cast<off_t>(nOffset), SEEK_SET) == static_cast<off_t>(nOffset)) {
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0) pLook->bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return bInfo;
#endif
}

// Prints the records of strPath and of every file that takes its name after it, as each one's
// line end is written; returns when nRecords are printed.
int Follow(const Options& options, const std::string& strPath) {
  const bool bFailedList = IsFailedList(strPath);
  uint64_t nPrinted = 0;
  uint64_t nOffset = 0;  // bytes of the file read so far
  uint64_t nBase = 0;    // offset in the file of pending's first byte
  std::string pending;   // bytes read that do not end a record yet
  bool bKnown = false;
  bool bMissingSaid = false;
  uint64_t nIdentity[2] = {};
  for (;;) {
    FileLook look;
    if (!LookAt(strPath, nOffset, &look)) {
      if (!bMissingSaid) {
        fprintf(stderr, "velm_decode: %s: cannot be opened now; waiting for it\n",
                strPath.c_str());
        bMissingSaid = true;
      }
    } else {
      bMissingSaid = false;
      const bool bReplaced = bKnown && (look.nIdentity[0] != nIdentity[0] ||
                                        look.nIdentity[1] != nIdentity[1] || look.nSize < nOffset);
      if (bReplaced) {
        fprintf(stderr, "velm_decode: %s: replaced; following the new file\n", strPath.c_str());
        nOffset = 0;
        nBase = 0;
        pending.clear();
        if (!LookAt(strPath, 0, &look)) continue;
      }
      bKnown = true;
      nIdentity[0] = look.nIdentity[0];
      nIdentity[1] = look.nIdentity[1];
      nOffset += look.bytes.size();
      pending += look.bytes;
      if (nBase == 0 && pending.size() >= sizeof velm::BYTE_ORDER_MARK &&
          pending.compare(0, sizeof velm::BYTE_ORDER_MARK, kByteOrderMark) == 0) {
        pending.erase(0, sizeof velm::BYTE_ORDER_MARK);
        nBase = sizeof velm::BYTE_ORDER_MARK;
      }
      // Whole records, each up to its CR LF.
      size_t nStart = 0;
      for (size_t i = 0; i + 3 < pending.size(); i += 2) {
        if (pending.compare(i, sizeof velm::LINE_END_BYTES, kLineEnd) != 0) continue;
        std::u16string strText;
        for (size_t j = nStart; j < i; j += 2) {
          strText.push_back(static_cast<char16_t>(static_cast<unsigned char>(pending[j]) |
                                                  static_cast<unsigned char>(pending[j + 1]) << 8));
        }
        PrintLine(options, strPath, nBase + nStart, strText, bFailedList);
        nStart = i + sizeof velm::LINE_END_BYTES;
        i += 2;
        if (options.nRecords != 0 && ++nPrinted == options.nRecords) {
          fflush(stdout);
          return 0;
        }
      }
      pending.erase(0, nStart);
      nBase += nStart;
      fflush(stdout);
      if (!look.bytes.empty()) continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

int Usage(const char* pszWhat) {
  fprintf(stderr,
          "velm_decode: %s\nusage: velm_decode [-f] [--json] [--lenient] [FILE...]\n"
          "       velm_decode --follow [--records N] [-f] [--json] FILE\n"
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
      } else if (strArg == "--follow") {
        options.bFollow = true;
      } else if (strArg == "--records" || strArg.compare(0, 10, "--records=") == 0) {
        std::string strValue;
        if (strArg.size() > 9) {
          strValue = strArg.substr(10);
        } else if (i + 1 < argc) {
          strValue = argv[++i];
        }
        char* pEnd = nullptr;
        errno = 0;
        options.nRecords = strtoull(strValue.c_str(), &pEnd, 10);
        if (strValue.empty() || strValue[0] == '-' || *pEnd || errno != 0 || options.nRecords == 0)
          return Usage("--records needs a number above 0");
      } else {
        return Usage(("unknown option " + strArg).c_str());
      }
    }
    if (options.bFollow) {
      if (files.size() != 1 || files[0] == "-") return Usage("--follow follows one FILE");
      return Follow(options, files[0]);
    }
    if (options.nRecords != 0) return Usage("--records goes with --follow");
    if (files.empty()) files.push_back("-");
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
