// velm_logger: writes audit or alarm records through the module's exports, in the manner of
// logger(1). `velm_logger --help` says how to use it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "tools/common_options.h"
#include "tools/loaded_module.h"
#include "velmlog.h"

namespace {

// Found beside the program (Windows) or through its run path, ../lib (Linux).
#if defined(_WIN32)
#define DEFAULT_MODULE_TEXT "VELMLog.dll"
#else
// The major version is pasted into the name at compile time, so a program built for one major
// version loads the library of that same major version. It is a macro and not a constant because
// kHelp joins it to its neighbouring string literals.
#define DEFAULT_MODULE_TEXT "libVELMLog.so." VELMLOG_STRINGIFY(VELMLOG_VERSION_MAJOR)
#endif
constexpr const char* kDefaultModule = DEFAULT_MODULE_TEXT;

constexpr const char* kHelp =
    "NAME\n"
    "    velm_logger - write records to VELMLog's audit log, in the manner of logger(1)\n"
    "\n"
    "SYNOPSIS\n"
    "    velm_logger [--uid N] [--type N] [--alarm | -p PRIORITY] [-t TAG] [--literal]\n"
    "                [--module PATH] [-f FILE | TEXT...]\n"
    "    velm_logger --help | --version\n"
    "\n"
    "DESCRIPTION\n"
    "    Loads the module and writes one record made of the TEXT arguments, joined by\n"
    "    blanks, or, without TEXT, one record per line of standard input (or of FILE).\n"
    "    A record is \"<uid>|audit|<text>\" (\"<uid>|warning|<text>\" with --alarm) in\n"
    "    VELMLog/PluginLog.txt of the configured installation, which the agent's service\n"
    "    uploads; this program itself uploads nothing.\n"
    "\n"
    "    The module URL-decodes each record: \"+\" becomes a blank and \"%hh\" the byte of\n"
    "    the hexadecimal digits hh. --literal stores the text as typed instead.\n"
    "\n"
    "OPTIONS\n"
    "    An option's value follows it as the next argument or, for the long forms, after\n"
    "    \"=\" (--uid=5); a short option's value may also be joined to it (-tTAG).\n"
    "\n"
    "    --uid N        the record's user id, a 32-bit number (default 0)\n"
    "    --type N       the record's type, a 32-bit number (default 0); it is not written\n"
    "                   into the record but travels with the BlackBox file it ends up in\n"
    "    --alarm        write alarm records (WriteAlarmLog) instead of audit records\n"
    "    -p, --priority PRIORITY\n"
    "                   as logger(1): [FACILITY.]LEVEL or a number; the levels emerg,\n"
    "                   alert, crit, err (error) and warning (warn) write alarm records,\n"
    "                   notice, info and debug audit records; the facility is accepted\n"
    "                   and not stored\n"
    "    -t, --tag TAG  begin each record's text with \"TAG: \", as logger(1) marks lines\n"
    "    --literal      write \"%\" and \"+\" so that they are stored as typed\n"
    "    -f, --file FILE\n"
    "                   read the records from FILE, one per line (\"-\": standard input)\n"
    "    --module PATH  the module to load (default " DEFAULT_MODULE_TEXT
    ")\n"
    "    --help         show this text\n"
    "    --version      show the version\n"
    "\n"
    "EXIT STATUS\n"
    "    0  every record was handed to the module\n"
    "    1  the module cannot be loaded, the installation is not configured (no\n"
    "       InstallPath, or no VELMRun directory under it: the trace cannot be written),\n"
    "       or FILE cannot be read\n"
    "    2  wrong usage\n"
    "\n"
    "EXAMPLES\n"
    "    velm_logger --uid=1001 \"user logged in\"\n"
    "    velm_logger --alarm --uid 7 disk almost full\n"
    "    velm_logger -p user.err -t backup --uid 7 \"copy failed\"\n"
    "    journalctl -n 20 -o cat | velm_logger --literal --uid 3\n";

// Returns the exit code 2 so that main can end with "return Usage(...)". The value lambda in main
// drops that result and returns false instead; its callers then return 2 themselves.
int Usage(const std::string& strWhat) {
  fprintf(stderr,
          "velm_logger: %s\n"
          "usage: velm_logger [--uid N] [--type N] [--alarm | -p PRIORITY] [-t TAG]\n"
          "                   [--literal] [--module PATH] [-f FILE | TEXT...]\n"
          "Try 'velm_logger --help' for more information.\n",
          strWhat.c_str());
  return 2;
}

// A decimal 32-bit signed number.
bool ParseInt(const char* pszText, int* pnValue) {
  // strtoll leaves pEnd at the first character it did not use and reports overflow through errno
  // alone, which must be cleared first because a successful call does not reset it.
  char* pEnd = nullptr;
  errno = 0;
  const long long n = strtoll(pszText, &pEnd, 10);
  // The empty text needs its own test: strtoll stops at its end, where *pEnd is 0 just as after a
  // good number. "12x" fails on *pEnd, and "2147483648" parses as a long long but fails the range.
  // On failure *pnValue keeps its old value.
  if (!*pszText || *pEnd || errno != 0 || n < -2147483648LL || n > 2147483647LL) return false;
  *pnValue = static_cast<int>(n);
  return true;
}

// logger(1)'s priority, [FACILITY.]LEVEL or a number (facility * 8 + level): true, with whether
// it is warning or more urgent, when it is one.
bool ParsePriority(const std::string& strPriority, bool* pbAlarm) {
  // The position in this table is the numeric level, 0 for emerg to 7 for debug, so the order must
  // stay: the test i <= 4 below means "warning or more urgent".
  static const char* const kLevels[] = {"emerg", "alert", "crit", "err", "warning",
                                        "notice", "info", "debug"};
  // Unlike the levels, the facilities are just looked up by name, so their order has no effect.
  static const char* const kFacilities[] = {
      "kern",   "user",   "mail",   "daemon", "auth",   "syslog", "lpr",    "news",
      "uucp",   "cron",   "authpriv", "ftp",  "local0", "local1", "local2", "local3",
      "local4", "local5", "local6", "local7", "security"};
  // All digits means the numeric form. The level is the remainder by 8: 12 gives 4 and is an
  // alarm, 13 gives 5 and is an audit record.
  if (!strPriority.empty() && strPriority.find_first_not_of("0123456789") == std::string::npos) {
    int nPriority = 0;
    // Digits alone can still be too large for 32 bits; such a number is no priority.
    if (!ParseInt(strPriority.c_str(), &nPriority)) return false;
    *pbAlarm = nPriority % 8 <= 4;
    return true;
  }
  // "user.err" splits into the facility "user" and the level "err". Without a dot the whole text
  // is the level. A second dot stays in the level, so "user.err.x" matches no level and is
  // refused.
  const size_t nDot = strPriority.find('.');
  std::string strLevel = strPriority;
  if (nDot != std::string::npos) {
    const std::string strFacility = strPriority.substr(0, nDot);
    if (std::find(std::begin(kFacilities), std::end(kFacilities), strFacility) ==
        std::end(kFacilities))
      return false;
    strLevel = strPriority.substr(nDot + 1);
  }
  // logger(1)'s other names of the levels.
  if (strLevel == "panic") strLevel = "emerg";
  // The other names are turned into the table's own before the search, so the table keeps one name
  // for each level and its positions stay equal to the level numbers.
  if (strLevel == "error") strLevel = "err";
  if (strLevel == "warn") strLevel = "warning";
  for (size_t i = 0; i < std::size(kLevels); ++i) {
    if (strLevel == kLevels[i]) {
      *pbAlarm = i <= 4;
      return true;
    }
  }
  return false;
}

// Undoes in advance the module's URL decoding: "50%+1" becomes "50%25%2B1", which decodes to the
// typed text. One pass over the input, with the output kept apart, ensures that the "%" signs
// added here are not escaped again.
std::string Literal(const std::string& strText) {
  std::string out;
  for (char c : strText) {
    if (c == '%') {
      out += "%25";
    } else if (c == '+') {
      out += "%2B";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    int nUid = 0;
    int nType = 0;
    // The -p option writes its outcome straight into bAlarm, while --alarm goes to bAlarmOption.
    // Kept apart, the two can be found in conflict after the loop whatever their order on the
    // command line.
    bool bAlarm = false;
    bool bAlarmOption = false;
    bool bPriority = false;
    bool bLiteral = false;
    std::string strModule = kDefaultModule;
    std::string strFile;
    std::string strTag;
    // Tells a tag that was given as empty from no tag at all: -t "" still puts ": " before the
    // text.
    bool bTag = false;
    std::vector<std::string> words;
    bool bOptionsEnd = false;
    for (int i = 1; i < argc; ++i) {
      const std::string strArg = argv[i];
      // The first "--" ends the options and is dropped; a later one is part of the text.
      if (strArg == "--" && !bOptionsEnd) {
        bOptionsEnd = true;
        continue;
      }
      // A lone "-" and an empty argument count as text. Text does not end the options, so in "disk
      // full --alarm" the last word still acts as an option; "--" is needed to store it as text.
      if (bOptionsEnd || strArg.empty() || strArg[0] != '-' || strArg == "-") {
        words.push_back(strArg);
        continue;
      }
      // Comes before the name is split from its value, so the option is matched as typed. It ends
      // the program at once, and the arguments after it are not checked.
      if (velm::tools::AnswerCommonOption(strArg, kHelp, "velm_logger")) return 0;
      // The option's name, and its value when it is given in the same argument.
      std::string strName = strArg;
      std::string strValue;
      bool bJoined = false;
      if (strArg.compare(0, 2, "--") == 0) {
        // The split is at the first "=", so a value may hold more of them: --tag=a=b gives the
        // value "a=b".
        const size_t nEqual = strArg.find('=');
        if (nEqual != std::string::npos) {
          strName = strArg.substr(0, nEqual);
          strValue = strArg.substr(nEqual + 1);
          bJoined = true;
        }
      } else if (strArg.size() > 2) {
        // A short option is two characters and whatever follows is its value: "-tTAG" gives "-t"
        // and "TAG".
        strName = strArg.substr(0, 2);
        strValue = strArg.substr(2);
        bJoined = true;
      }
      static const char* const kShort[][2] = {
          {"-f", "--file"}, {"-t", "--tag"}, {"-p", "--priority"}};
      // Short names are replaced by the long ones, so the chain below tests one spelling and the
      // usage messages name the long form.
      for (const auto& names : kShort)
        if (strName == names[0]) strName = names[1];
      // Makes sure strValue holds the option's value, taking the next argument when none was
      // joined. It captures i by reference, so the loop skips the argument used up here. That
      // argument may begin with "-", which is how "--uid -5" works. When it returns false, the
      // message has already been printed.
      auto value = [&](const char* pszWhat) {
        if (bJoined) return true;
        if (i + 1 >= argc) {
          Usage(strName + " needs " + pszWhat);
          return false;
        }
        strValue = argv[++i];
        return true;
      };
      if (strName == "--uid" || strName == "--type") {
        if (!value("a number")) return 2;
        if (!ParseInt(strValue.c_str(), strName == "--uid" ? &nUid : &nType)) {
          return Usage(strName + " " + strValue + ": not a 32-bit decimal number");
        }
      } else if (strName == "--file" || strName == "--module") {
        if (!value("a path")) return 2;
        (strName == "--file" ? strFile : strModule) = strValue;
      } else if (strName == "--tag") {
        if (!value("a tag")) return 2;
        strTag = strValue;
        bTag = true;
      } else if (strName == "--priority") {
        if (!value("a priority")) return 2;
        if (!ParsePriority(strValue, &bAlarm)) {
          return Usage(strName + " " + strValue + ": not a priority ([FACILITY.]LEVEL, such as " +
                       "user.err, or a number)");
        }
        bPriority = true;
      } else if (strName == "--alarm" || strName == "--literal") {
        // A value joined to a switch, as in --alarm=1, is refused rather than dropped.
        if (bJoined) return Usage(strName + " takes no value");
        (strName == "--alarm" ? bAlarmOption : bLiteral) = true;
      } else {
        return Usage("unknown option " + strArg);
      }
    }
    // These two checks wait until all arguments are read, so the order of the options does not
    // matter. "-f -" also counts as a file here and cannot be combined with TEXT.
    if (bPriority && bAlarmOption) return Usage("give either --alarm or a priority, not both");
    if (bAlarmOption) bAlarm = true;
    if (!strFile.empty() && !words.empty()) return Usage("give either --file or TEXT, not both");

    FILE* pInput = nullptr;
    // The input is opened before the module is loaded, so a file that cannot be opened ends the
    // program before anything is written. With TEXT given, pInput stays null and is not used,
    // since that branch returns early.
    if (words.empty()) {
      pInput = strFile.empty() || strFile == "-" ? stdin : fopen(strFile.c_str(), "rb");
      if (!pInput) {
        fprintf(stderr, "velm_logger: %s: %s\n", strFile.c_str(), strerror(errno));
        return 1;
      }
    }

    velm::tools::LoadedModule module;
    std::string strError;
    if (module.Load(strModule, &strError) != velm::tools::LoadedModule::LoadResult::Ok) {
      fprintf(stderr, "velm_logger: cannot load the module %s: %s\n", strModule.c_str(),
              strError.c_str());
      return 1;
    }
    // The trace is the module's one answer: when it cannot be opened, neither can the log.
    const int nTrace = module.pfnWriteDebug(1, "velm_logger: records for uid %d", nUid);
    if (nTrace != 0) {
      fprintf(stderr,
              "velm_logger: the installation is not configured: the module cannot write its "
              "trace (error %d); check InstallPath with 'velm_status' and that its VELMRun and "
              "VELMLog directories exist\n",
              nTrace);
      return 1;
    }
    // Both exports fit one pointer type, so the choice between alarm and audit is made once and
    // each record goes the same way.
    const PFN_WriteNormalLog pfnWrite = bAlarm ? module.pfnWriteAlarmLog : module.pfnWriteNormalLog;
    // Builds one record from one line. The tag goes on before the escaping, so a "+" or "%" in the
    // tag is kept by --literal too: with -t a+b the line "x" is sent as "a%2Bb: x".
    auto write = [&](const std::string& strLine) {
      const std::string strText = bTag ? strTag + ": " + strLine : strLine;
      const std::string strRecord = bLiteral ? Literal(strText) : strText;
      pfnWrite(nUid, nType, strRecord.c_str());
    };
    if (!words.empty()) {
      std::string strText;
      for (const std::string& strWord : words) strText += (strText.empty() ? "" : " ") + strWord;
      write(strText);
      return 0;
    }
    std::string strLine;
    // An int and not a char: EOF must stay distinct from the byte 0xFF.
    int c = 0;
    // True while a line has been begun but not ended. It makes "a\nb" two records and "a\n" just
    // one, and an empty line in the input still gives a record with empty text.
    bool bAny = false;
    while ((c = fgetc(pInput)) != EOF) {
      bAny = true;
      if (c != '\n') {
        strLine.push_back(static_cast<char>(c));
        continue;
      }
      // Files are opened in binary mode, so the CR of a CR LF line end arrives as a byte and is
      // taken off here.
      if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
      write(strLine);
      strLine.clear();
      bAny = false;
    }
    if (bAny) write(strLine);
    // Asked before fclose, after which the stream may no longer be used. Lines read before the
    // error have been handed to the module by now; the exit code 1 tells that the input was not
    // read to its end.
    const bool bReadError = ferror(pInput) != 0;
    if (pInput != stdin) fclose(pInput);
    if (bReadError) {
      fprintf(stderr, "velm_logger: %s: read failed\n",
              strFile.empty() || strFile == "-" ? "standard input" : strFile.c_str());
      return 1;
    }
    return 0;
  } catch (...) {
    fprintf(stderr, "velm_logger: out of memory\n");
    return 1;
  }
}
