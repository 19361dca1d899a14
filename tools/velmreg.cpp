// velmreg: sets and reads HKEY_LOCAL_MACHINE values in the manner of reg add / reg query /
// reg delete, on either system, through the module's platform seam. An installer sets
// "InstallPath" with it; operators read and tune the settings.
//
// `velmreg --help` says how to use it. A secret is never taken from the command line and never
// shown: query prints "(protected)" for it.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/known_settings.h"
#include "platform/ascii_case.h"
#include "platform/platform.h"
#include "platform/tool_platform.h"
#if defined(_WIN32)
#include "platform/win32/win32_windows.h"
#else
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "platform/posix/posix_platform.h"
#endif
#include "velmlog.h"

namespace {

using velm::kErrAccessDenied;
using velm::kErrFileNotFound;
using velm::kErrSuccess;
using velm::NativeTools;
using velm::Platform;
using velm::RegKey;
using velm::Status;
using velm::Sys;
using velm::WinError;

// These are the type numbers of the Windows registry itself; they go to RegSetValue unchanged, so
// they cannot be renumbered.
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegMultiSz = 7;
constexpr uint32_t kRegQword = 11;
// Reported for a key that was deleted while a handle to it was open. FailWith words it as not
// found, and QueryKey passes over such a subkey.
constexpr WinError kErrKeyDeleted = 1018;

constexpr const char* kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.";

struct TypeName {
  uint32_t dwType;
  const char* pszName;
};
// Read in both directions, by TypeToName and NameToType. A type added here also needs a case in
// EncodeData, or add turns its data away as invalid; FormatData shows a type it has no case for as
// hex.
constexpr TypeName kTypes[] = {
    {velm::kRegNone, "REG_NONE"},    {velm::kRegSz, "REG_SZ"},
    {kRegExpandSz, "REG_EXPAND_SZ"}, {velm::kRegBinary, "REG_BINARY"},
    {velm::kRegDword, "REG_DWORD"},  {kRegMultiSz, "REG_MULTI_SZ"},
    {kRegQword, "REG_QWORD"},
};

using velm::AsciiLower;
using velm::EqualNoCase;

// Returns nullptr for a type not in the table. QueryKey, which meets types written by others, must
// test for that.
const char* TypeToName(uint32_t dwType) {
  for (const TypeName& t : kTypes)
    if (t.dwType == dwType) return t.pszName;
  return nullptr;
}

// Leaves *pType untouched when the name is unknown.
bool NameToType(const std::string& strName, uint32_t* pType) {
  for (const TypeName& t : kTypes) {
    if (EqualNoCase(strName, t.pszName)) {
      *pType = t.dwType;
      return true;
    }
  }
  return false;
}

// Returns the exit status for a failed operation, so a command can report and leave in one
// statement.
int Fail(const char* pszMessage) {
  std::cerr << pszMessage << "\n";
  return 1;
}

// strWhat names the key or value the operation was on.
int FailWith(WinError dwErr, const std::string& strWhat) {
  // Three errors share one message, since for the user each means that the named thing is not
  // there.
  if (dwErr == kErrFileNotFound || dwErr == velm::kErrPathNotFound || dwErr == kErrKeyDeleted) {
    std::cerr << kNotFound;
  } else if (dwErr == kErrAccessDenied) {
    std::cerr << "ERROR: Access is denied.";
  } else {
    std::cerr << "ERROR: The operation failed with error " << dwErr << ".";
  }
  std::cerr << " (" << strWhat << ")\n";
  return 1;
}

constexpr const char* kUsage =
    "usage: velmreg add <KEY> [/v <name> | /ve] [/t <type>] [/d <data>] [/f]\n"
    "       velmreg query <KEY> [/v <name> | /ve] [/s]\n"
    "       velmreg delete <KEY> [/v <name> | /ve | /va] [/f]\n"
    "       velmreg secret <KEY> /v <name>\n"
    "       velmreg pendingdeletes\n"
    "       velmreg --help | -h | /? | --version\n";

constexpr const char* kHelp =
    "NAME\n"
    "    velmreg - set and read VELMLog's registry values, in the manner of reg.exe\n"
    "\n"
    "SYNOPSIS\n"
    "    velmreg add <KEY> [/v <name> | /ve] [/t <type>] [/d <data>] [/f]\n"
    "    velmreg query <KEY> [/v <name> | /ve] [/s]\n"
    "    velmreg delete <KEY> [/v <name> | /ve | /va] [/f]\n"
    "    velmreg secret <KEY> /v <name>\n"
    "    velmreg pendingdeletes\n"
    "    velmreg --help | -h | /? | --version\n"
    "\n"
    "DESCRIPTION\n"
    "    KEY lies under HKEY_LOCAL_MACHINE and begins with HKLM\\ or HKEY_LOCAL_MACHINE\\.\n"
    "    Names of keys and values are compared without regard to case.\n"
    "\n"
    "    add       creates KEY and, with /v, /ve, /t or /d, sets a value. /t is REG_SZ\n"
    "              (default), REG_EXPAND_SZ, REG_MULTI_SZ (items separated by \\0),\n"
    "              REG_DWORD or REG_QWORD (decimal or 0x hexadecimal), REG_BINARY or\n"
    "              REG_NONE (hexadecimal digits). An existing value is replaced after a\n"
    "              question on standard input, or at once with /f. A setting of the\n"
    "              module given another type than the module reads draws a warning.\n"
    "    query     lists the values of KEY (or the one value /v names) and its subkeys;\n"
    "              /s lists every key below KEY with its values.\n"
    "    delete    deletes the value /v or /ve names, all values of KEY (/va), or KEY\n"
    "              with everything below it; asks first unless /f is given.\n"
    "    secret    stores a protected value (FtpPassword): on a terminal it prompts and\n"
    "              reads it twice without echo, as passwd does; otherwise it takes the\n"
    "              first line of standard input. It is never shown, and never taken from\n"
    "              the command line.\n"
    "    pendingdeletes\n"
    "              carries out the file deletions left for the next restart (run at boot).\n"
    "\n"
    "SETTINGS OF THE MODULE\n"
    "@SETTINGS@"
    "    At BlackBoxSize 0 each rotation deletes the audit log: its records are lost.\n"
    "    add warns when a setting is given a type the module does not read as, or a\n"
    "    number it does not use as given, and on a name of a value or key under\n"
    "    QXLog that the module does not read.\n"
    "\n"    "REGISTRY\n"
#if defined(_WIN32)
    "    The system's registry.\n"
#else
    "    Emulated under the directory $VELM_REGISTRY_ROOT, by default\n"
    "    /var/lib/velmlog/registry; the one in use now is\n"
    "    @ROOT@\n"
#endif
    "\n"
    "EXIT STATUS\n"
    "    0 success, 1 the operation failed (a missing key or value, access denied),\n"
    "    2 wrong usage.\n"
    "\n"
    "EXAMPLES\n"
    "    velmreg add \"HKLM\\SOFTWARE\\ZYB VELM AGENT\" /v InstallPath /d /opt/agent /f\n"
    "    velmreg add \"HKLM\\SOFTWARE\\ZYB VELM AGENT\\QXLog\\SETTING\" /v FtpPort /t REG_DWORD /d "
    "2121 /f\n"
    "    velmreg query \"HKLM\\SOFTWARE\\ZYB VELM AGENT\" /s\n";

// The settings of the module as the help lists them: each key, then each value under it with its
// type, what it is and what the module does without it.
std::string SettingsHelp() {
  std::string strOut;
  const char* pszKey = nullptr;
  bool bAnyFourBytes = false;
  for (const velm::KnownSetting& setting : velm::KNOWN_SETTINGS) {
    if (!pszKey || strcmp(pszKey, setting.pszKey) != 0) {
      pszKey = setting.pszKey;
      strOut += std::string("    HKLM\\") + pszKey + "\n";
    }
    std::string strLine = std::string("      ") + setting.pszName;
    strLine.resize(24, ' ');
    strLine += setting.bSecret ? "secret" : velm::RegTypeName(setting.dwType);
    strLine.resize(35, ' ');
    strOut += strLine + setting.pszMeaning + "\n";
    strOut += std::string(35, ' ') + "missing: " + velm::SettingDefaultText(setting) + "\n";
    bAnyFourBytes = bAnyFourBytes || setting.bAnyFourBytes;
  }
  strOut += "    A value of another type than the one listed is not read: the module does\n"
            "    without it.";
  if (bAnyFourBytes) {
    std::string strNames;
    for (const velm::KnownSetting& setting : velm::KNOWN_SETTINGS) {
      if (!setting.bAnyFourBytes) continue;
      if (!strNames.empty()) strNames += " and ";
      strNames += setting.pszName;
    }
    strOut += " But " + strNames +
              " are read from any value\n    of 4 bytes as its number, whatever its type.";
  }
  return strOut + "\n\n";
}

int Help() {
  std::string strHelp = kHelp;
  const size_t nSettings = strHelp.find("@SETTINGS@");
  if (nSettings != std::string::npos) strHelp.replace(nSettings, 10, SettingsHelp());
#if !defined(_WIN32)
  const size_t nAt = strHelp.find("@ROOT@");
  if (nAt != std::string::npos) strHelp.replace(nAt, 6, velm::posix::RegistryRoot());
#endif
  std::cout << strHelp;
  return 0;
}

int Usage() {
  std::cerr << "ERROR: Invalid syntax.\n"
            << kUsage << "Type \"velmreg --help\" for more information.\n";
  return 2;
}

// The bHas flags keep "not given" apart from "given but empty": /ve sets bHasName with an empty
// strName, which is how the default value of a key is addressed throughout.
struct Args {
  std::string strCommand;
  std::string strRootName;  // as typed, for display
  std::string strSubKey;
  bool bHasName = false;
  std::string strName;
  bool bAllValues = false;
  bool bHasType = false;
  std::string strType;
  bool bHasData = false;
  std::string strData;
  bool bForce = false;
  bool bRecurse = false;
};

bool SplitKey(const std::string& strKey, Args* pArgs) {
  static const char* const kRoots[] = {"HKEY_LOCAL_MACHINE", "HKLM"};
  for (const char* pszRoot : kRoots) {
    size_t n = strlen(pszRoot);
    // The root must be followed by the end of the text or a backslash; otherwise HKLMX\A would
    // pass as a key under HKLM.
    if (strKey.size() >= n && EqualNoCase(strKey.substr(0, n), pszRoot) &&
        (strKey.size() == n || strKey[n] == '\\')) {
      pArgs->strRootName = "HKEY_LOCAL_MACHINE";
      pArgs->strSubKey = strKey.size() > n ? strKey.substr(n + 1) : std::string();
      // Trailing backslashes are dropped so that the path can be joined with a child's name and
      // compared with the paths of the known settings.
      while (!pArgs->strSubKey.empty() && pArgs->strSubKey.back() == '\\')
        pArgs->strSubKey.pop_back();
      return true;
    }
  }
  return false;
}

bool ParseArgs(int argc, char** argv, Args* pArgs) {
  if (argc < 2) return false;
  pArgs->strCommand = argv[1];
  pArgs->strCommand = velm::AsciiLowerCase(pArgs->strCommand);
  int i = 2;
  if (pArgs->strCommand != "pendingdeletes") {
    if (argc < 3 || !SplitKey(argv[2], pArgs)) return false;
    i = 3;
  }
  for (; i < argc; ++i) {
    std::string strOpt = argv[i];
    auto next = [&](std::string* pOut) {
      if (i + 1 >= argc) return false;
      *pOut = argv[++i];
      return true;
    };
    if (EqualNoCase(strOpt, "/v")) {
      if (pArgs->bHasName || !next(&pArgs->strName)) return false;
      pArgs->bHasName = true;
    } else if (EqualNoCase(strOpt, "/ve")) {
      if (pArgs->bHasName) return false;
      pArgs->bHasName = true;
      pArgs->strName.clear();
    } else if (EqualNoCase(strOpt, "/va")) {
      pArgs->bAllValues = true;
    } else if (EqualNoCase(strOpt, "/t")) {
      if (pArgs->bHasType || !next(&pArgs->strType)) return false;
      pArgs->bHasType = true;
    } else if (EqualNoCase(strOpt, "/d")) {
      if (pArgs->bHasData || !next(&pArgs->strData)) return false;
      pArgs->bHasData = true;
    } else if (EqualNoCase(strOpt, "/f")) {
      pArgs->bForce = true;
    } else if (EqualNoCase(strOpt, "/s")) {
      pArgs->bRecurse = true;
    } else {
      return false;
    }
  }
  return true;
}

// reg's own confirmation, read from standard input.
bool Confirm(const std::string& strQuestion) {
  std::cout << strQuestion << " (Yes/No)? " << std::flush;
  std::string strAnswer;
  // End of input counts as No, so a run without a terminal and without /f overwrites and deletes
  // nothing.
  if (!std::getline(std::cin, strAnswer)) return false;
  return EqualNoCase(strAnswer, "y") || EqualNoCase(strAnswer, "yes");
}

// The data of /d in the stored form of the type; false when it does not fit the type.
bool EncodeData(uint32_t dwType, const std::string& strData, std::string* pBytes) {
  // On failure *pBytes may already hold part of the result, so the caller must not use it after
  // false.
  pBytes->clear();
  switch (dwType) {
    case velm::kRegSz:
    case kRegExpandSz:
      *pBytes = strData;
      // The terminator belongs to the stored data and counts in its size: abc is stored as 4
      // bytes.
      pBytes->push_back('\0');
      return true;
    case kRegMultiSz: {
      // Items are separated by the two characters \0, as reg add has them.
      std::string strItem;
      // The typed text a\0b becomes a, NUL, b, NUL and the closing NUL, 5 bytes in all. A
      // separator at the very end adds no further item, so a\0 is stored as 3 bytes. compare stops
      // at the end of the text, so a single backslash in last place is kept as an ordinary
      // character.
      for (size_t i = 0; i < strData.size(); ++i) {
        if (strData.compare(i, 2, "\\0") == 0) {
          *pBytes += strItem;
          pBytes->push_back('\0');
          strItem.clear();
          ++i;
        } else {
          strItem.push_back(strData[i]);
        }
      }
      if (!strItem.empty()) {
        *pBytes += strItem;
        pBytes->push_back('\0');
      }
      // An extra NUL, in effect an empty item, ends the list; with no data at all it is the only
      // byte stored.
      pBytes->push_back('\0');
      return true;
    }
    case velm::kRegDword:
    case kRegQword: {
      // Without /d a number is stored as 0.
      std::string strNumber = strData.empty() ? "0" : strData;
      // The length must exceed 2, so a bare 0x is not taken as hexadecimal; it is then parsed as
      // decimal, stops at the x and is refused.
      bool bHex = strNumber.size() > 2 && strNumber[0] == '0' &&
                  (strNumber[1] == 'x' || strNumber[1] == 'X');
      const char* pszDigits = strNumber.c_str() + (bHex ? 2 : 0);
      // strtoull would accept a sign and turn -1 into the largest 64-bit value, so a leading sign
      // is refused before the call.
      if (!*pszDigits || *pszDigits == '-' || *pszDigits == '+') return false;
      char* pEnd = nullptr;
      // strtoull sets errno on overflow but does not clear it on success, so a value left by an
      // earlier call would look like an error.
      errno = 0;
      unsigned long long nValue = strtoull(pszDigits, &pEnd, bHex ? 16 : 10);
      if (errno != 0 || *pEnd != '\0') return false;
      size_t nBytes = dwType == velm::kRegDword ? 4 : 8;
      // Where the value is wider than a REG_DWORD it is refused rather than cut: 4294967296 would
      // otherwise be stored as 0.
      if (nBytes == 4 && nValue > 0xFFFFFFFFull) return false;
      // Lowest byte first, whatever the byte order of the machine: 2121 is 0x849 and is stored as
      // 49 08 00 00. FormatData reads it back in the same order.
      for (size_t b = 0; b < nBytes; ++b)
        pBytes->push_back(static_cast<char>((nValue >> (8 * b)) & 0xFF));
      return true;
    }
    case velm::kRegBinary:
    case velm::kRegNone: {
      // Two digits make one byte, with no separators: 0Aff gives the bytes 0A and FF. Empty data
      // is valid and stores a value of no bytes.
      if (strData.size() % 2 != 0) return false;
      for (size_t i = 0; i < strData.size(); i += 2) {
        auto hex = [](char c) {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          return -1;
        };
        int hi = hex(strData[i]), lo = hex(strData[i + 1]);
        if (hi < 0 || lo < 0) return false;
        pBytes->push_back(static_cast<char>(hi << 4 | lo));
      }
      return true;
    }
    default:
      return false;
  }
}

// Turns stored bytes back into text for query. The data may have been written by another program,
// so its size and terminators are not taken for granted; what does not fit its type is shown as
// plain hex.
std::string FormatData(uint32_t dwType, const std::string& data) {
  char szBuf[32];
  switch (dwType) {
    case velm::kRegSz:
    case kRegExpandSz:
      // Shows the text up to the first NUL; without one, find returns npos and the whole data is
      // shown.
      return data.substr(0, data.find('\0'));
    case kRegMultiSz: {
      std::string strOut;
      size_t nPos = 0;
      // Ends at the first empty item or at the end of the data, so a list lacking its closing NULs
      // is still read within bounds. The items a and b are shown as a\0b, the form that add
      // accepts.
      while (nPos < data.size() && data[nPos] != '\0') {
        size_t nEnd = data.find('\0', nPos);
        if (nEnd == std::string::npos) nEnd = data.size();
        if (!strOut.empty()) strOut += "\\0";
        strOut += data.substr(nPos, nEnd - nPos);
        nPos = nEnd + 1;
      }
      return strOut;
    }
    case velm::kRegDword:
    case kRegQword:
      // A number is decoded only when its size is exactly right. A REG_DWORD of the three bytes 01
      // 02 03 breaks out and is shown as 010203.
      if (data.size() == (dwType == velm::kRegDword ? 4u : 8u)) {
        unsigned long long nValue = 0;
        // The step through unsigned char matters where char is signed: a byte of 0xFF would
        // otherwise widen to a negative number and set every higher bit of the result.
        for (size_t b = 0; b < data.size(); ++b)
          nValue |= static_cast<unsigned long long>(static_cast<unsigned char>(data[b])) << (8 * b);
        snprintf(szBuf, sizeof(szBuf), "0x%llx", nValue);
        return szBuf;
      }
      break;
    default:
      break;
  }
  std::string strOut;
  for (unsigned char c : data) {
    snprintf(szBuf, sizeof(szBuf), "%02X", c);
    strOut += szBuf;
  }
  return strOut;
}

// Wipes a secret's bytes before the memory is given back.
void Wipe(std::string* pSecret) {
  // The writes go through a volatile pointer because the compiler could otherwise drop them as
  // stores to memory that is not read again. This must run before clear, which sets the size to 0
  // and would leave nothing to loop over.
  volatile char* p = pSecret->data();
  for (size_t i = 0; i < pSecret->size(); ++i) p[i] = 0;
  pSecret->clear();
}

// A value stored with StoreSecret: its bytes are never shown.
bool IsSecret(const std::string& strSubKey, const Platform::RegValue& value) {
  if (value.dwType != velm::kRegBinary) return false;
  std::string strSecret;
  WinError dwErr = Sys().LoadSecret(strSubKey.c_str(), value.strName.c_str(), &strSecret).Error();
  Wipe(&strSecret);
  return dwErr == kErrSuccess || dwErr == kErrAccessDenied;
}

class OpenKey {
 public:
  ~OpenKey() {
    if (m_hKey) Sys().RegCloseKey(m_hKey);
  }
  WinError Open(const std::string& strSubKey) {
    return Sys().RegOpenKey(velm::kHKeyLocalMachine, strSubKey.c_str(), &m_hKey).Error();
  }
  WinError Create(const std::string& strSubKey) {
    return NativeTools().RegCreateKey(velm::kHKeyLocalMachine, strSubKey.c_str(), &m_hKey).Error();
  }
  RegKey Get() const { return m_hKey; }

 private:
  RegKey m_hKey = 0;
};

// The root alone is shown without a trailing backslash.
std::string DisplayKey(const Args& args) {
  return args.strSubKey.empty() ? args.strRootName : args.strRootName + "\\" + args.strSubKey;
}

// The key, and the value when one is named, for error messages.
std::string Subject(const Args& args) {
  if (!args.bHasName) return DisplayKey(args);
  return DisplayKey(args) + " value " + (args.strName.empty() ? "(Default)" : args.strName);
}

// Edits that turn one name into the other (letters compared without regard to case).
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t nDiagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t nAbove = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         nDiagonal + (AsciiLower(a[i - 1]) == AsciiLower(b[j - 1]) ? 0 : 1)});
      nDiagonal = nAbove;
    }
  }
  return row[b.size()];
}

// The known name closest to strName, when it is close enough to be a slip of the keyboard.
std::string Nearest(const std::string& strName, const std::vector<std::string>& known) {
  std::string strBest;
  size_t nBest = 3;
  for (const std::string& strKnown : known) {
    const size_t n = Distance(strName, strKnown);
    if (n < nBest) {
      nBest = n;
      strBest = strKnown;
    }
  }
  return strBest;
}

bool IsUnder(const std::string& strKey, const std::string& strParent) {
  return strKey.size() > strParent.size() && strKey[strParent.size()] == '\\' &&
         EqualNoCase(strKey.substr(0, strParent.size()), strParent);
}

// A key the module does not read, where it would be taken for one of the module's: below QXLog,
// or one slip of the keyboard away from one of the module's keys.
void WarnOnKey(const Args& args) {
  const std::vector<std::string> keys = {velm::INSTALL_KEY,
                                         velm::SETTING_PARENT_KEY, velm::SETTING_KEY};
  for (const std::string& strKey : keys)
    if (EqualNoCase(args.strSubKey, strKey)) return;
  const std::string strNearest = Nearest(args.strSubKey, keys);
  if (!IsUnder(args.strSubKey, velm::SETTING_PARENT_KEY) && strNearest.empty()) return;
  std::cerr << "WARNING: the module reads no key " << DisplayKey(args) << "; its settings are under "
            << args.strRootName << "\\"
            << (strNearest.empty() ? std::string(velm::SETTING_KEY) : strNearest) << ".\n";
}

// A value the module does not read, in one of its own keys; under the agent's key only a name one
// slip away from InstallPath (the agent's other programs keep values there).
void WarnOnValueName(const Args& args) {
  std::vector<std::string> names;
  bool bOwnKey = EqualNoCase(args.strSubKey, velm::SETTING_PARENT_KEY);
  for (const velm::KnownSetting& setting : velm::KNOWN_SETTINGS) {
    if (!EqualNoCase(args.strSubKey, setting.pszKey)) continue;
    names.push_back(setting.pszName);
    if (EqualNoCase(args.strName, setting.pszName)) return;
    bOwnKey = bOwnKey || strcmp(setting.pszKey, velm::SETTING_KEY) == 0;
  }
  const std::string strNearest = Nearest(args.strName, names);
  if (!bOwnKey && strNearest.empty()) return;
  std::cerr << "WARNING: the module reads no value "
            << (args.strName.empty() ? std::string("(Default)") : args.strName) << " under "
            << DisplayKey(args);
  if (!strNearest.empty()) {
    std::cerr << "; did you mean " << strNearest << "?";
  } else if (!names.empty()) {
    std::cerr << "; it reads";
    for (size_t i = 0; i < names.size(); ++i) std::cerr << (i ? ", " : " ") << names[i];
  }
  std::cerr << ".\n";
}

// A setting of the module given a type the module does not read, or a number it does not use as
// given: say so, and what it does then.
void WarnOnSetting(const Args& args, uint32_t dwType, const std::string& bytes) {
  WarnOnKey(args);
  WarnOnValueName(args);
  const velm::KnownSetting* pSetting = velm::FindKnownSetting(args.strSubKey, args.strName);
  if (!pSetting) return;
  const velm::KnownSetting& setting = *pSetting;
  if (setting.bSecret) {
    std::cerr << "WARNING: " << setting.pszName
              << " is read only as a protected secret; set it with: velmreg secret \""
              << DisplayKey(args) << "\" /v " << setting.pszName << "\n";
  } else if (!velm::SettingTypeFits(setting, dwType, static_cast<uint32_t>(bytes.size()))) {
    std::cerr << "WARNING: the module reads " << setting.pszName << " as "
              << velm::RegTypeName(setting.dwType) << ", not " << TypeToName(dwType) << ": "
              << velm::MistypedSettingEffect(setting, bytes) << ". Give /t "
              << velm::RegTypeName(setting.dwType) << ".\n";
  } else if (setting.dwType == velm::kRegDword && bytes.size() == velm::kDwordSize) {
    const std::string strEffect = velm::SettingNumberEffect(
        setting, velm::DwordFromBytes(reinterpret_cast<const unsigned char*>(bytes.data())));
    if (!strEffect.empty())
      std::cerr << "WARNING: " << setting.pszName << " " << strEffect << ".\n";
  }
}

// What data a type takes, for the error that refuses other data.
const char* DataForm(uint32_t dwType) {
  switch (dwType) {
    case velm::kRegDword:
      return "a number from 0 to 4294967295, decimal or 0x and hexadecimal digits";
    case kRegQword:
      return "a number from 0 to 18446744073709551615, decimal or 0x and hexadecimal digits";
    default:
      return "an even number of hexadecimal digits";
  }
}

int Add(const Args& args) {
  if (args.bAllValues || args.bRecurse) return Usage();
  uint32_t dwType = velm::kRegSz;
  const std::string strValue = args.strName.empty() ? std::string("(Default)") : args.strName;
  if (args.bHasType && !NameToType(args.strType, &dwType)) {
    std::cerr << "ERROR: Invalid type \"" << args.strType << "\" for the value " << strValue
              << ": give REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD,\n"
                 "REG_BINARY or REG_NONE.\n";
    return 2;
  }
  std::string bytes;
  if (!EncodeData(dwType, args.bHasData ? args.strData : std::string(), &bytes)) {
    std::cerr << "ERROR: Invalid data \"" << args.strData << "\" for the value " << strValue
              << " of type " << TypeToName(dwType) << ": give " << DataForm(dwType) << ".\n";
    return 1;
  }
  OpenKey key;
  WinError dwErr = key.Create(args.strSubKey);
  if (dwErr != kErrSuccess) return FailWith(dwErr, Subject(args));
  if (args.bHasName || args.bHasData || args.bHasType) {
    uint32_t nSize = 0;
    if (!args.bForce &&
        Sys().RegQueryValue(key.Get(), args.strName.c_str(), nullptr, nullptr, &nSize).Ok() &&
        !Confirm("Value " + (args.strName.empty() ? std::string("(Default)") : args.strName) +
                 " exists, overwrite")) {
      return Fail("The operation was canceled by the user.");
    }
    dwErr = Sys()
                .RegSetValue(key.Get(), args.strName.c_str(), dwType, bytes.data(),
                             static_cast<uint32_t>(bytes.size()))
                .Error();
    if (dwErr != kErrSuccess) return FailWith(dwErr, Subject(args));
    WarnOnSetting(args, dwType, bytes);
  } else {
    WarnOnKey(args);
  }
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// Prints one key: its name, its values (those named /v, if given), then either its subkeys'
// names or, with /s, each subkey in the same way. Counts the values printed.
WinError QueryKey(const Args& args, const std::string& strSubKey, size_t* pnMatches) {
  OpenKey key;
  WinError dwErr = key.Open(strSubKey);
  if (dwErr != kErrSuccess) return dwErr;
  std::vector<Platform::RegValue> values;
  dwErr = Sys().RegEnumValues(key.Get(), &values).Error();
  if (dwErr != kErrSuccess) return dwErr;
  std::vector<std::string> subKeys;
  dwErr = NativeTools().RegEnumSubKeys(key.Get(), &subKeys).Error();
  if (dwErr != kErrSuccess) return dwErr;
  if (args.bHasName) {
    values.erase(std::remove_if(values.begin(), values.end(),
                                [&](const Platform::RegValue& v) {
                                  return !EqualNoCase(v.strName, args.strName);
                                }),
                 values.end());
  }
  const std::string strDisplay =
      strSubKey.empty() ? args.strRootName : args.strRootName + "\\" + strSubKey;
  if (!values.empty() || !args.bHasName) {
    std::cout << "\n" << strDisplay << "\n";
    for (Platform::RegValue& value : values) {
      const char* pszType = TypeToName(value.dwType);
      std::string strType = pszType ? pszType : "REG_" + std::to_string(value.dwType);
      std::string strData =
          IsSecret(strSubKey, value) ? "(protected)" : FormatData(value.dwType, value.data);
      std::cout << "    " << (value.strName.empty() ? "(Default)" : value.strName) << "    "
                << strType << "    " << strData << "\n";
      Wipe(&value.data);
    }
    *pnMatches += values.size();
  }
  for (const std::string& strName : subKeys) {
    const std::string strChild = strSubKey.empty() ? strName : strSubKey + "\\" + strName;
    if (!args.bRecurse) {
      if (!args.bHasName) std::cout << "\n" << args.strRootName << "\\" << strChild;
      continue;
    }
    dwErr = QueryKey(args, strChild, pnMatches);
    // A subkey deleted while it was listed is left out.
    if (dwErr != kErrSuccess && dwErr != kErrFileNotFound && dwErr != kErrKeyDeleted) return dwErr;
  }
  if (!args.bRecurse && !args.bHasName && !subKeys.empty()) std::cout << "\n";
  return kErrSuccess;
}

int Query(const Args& args) {
  if (args.bAllValues || args.bHasType || args.bHasData || args.bForce) return Usage();
  size_t nMatches = 0;
  const WinError dwErr = QueryKey(args, args.strSubKey, &nMatches);
  if (dwErr != kErrSuccess) return FailWith(dwErr, Subject(args));
  // Finding no value of the given name is a failure with exit status 1, also after a search with
  // /s.
  if (args.bHasName && nMatches == 0) return FailWith(kErrFileNotFound, Subject(args));
  std::cout << "\n";
  if (args.bRecurse) std::cout << "End of search: " << nMatches << " match(es) found.\n";
  return 0;
}

int Delete(const Args& args) {
  if (args.bHasType || args.bHasData || args.bRecurse || (args.bHasName && args.bAllValues))
    return Usage();
  OpenKey key;
  WinError dwErr = key.Open(args.strSubKey);
  if (dwErr != kErrSuccess) return FailWith(dwErr, Subject(args));
  if (args.bHasName) {
    uint32_t nSize = 0;
    dwErr = Sys().RegQueryValue(key.Get(), args.strName.c_str(), nullptr, nullptr, &nSize).Error();
    if (dwErr != kErrSuccess && dwErr != kErrAccessDenied) return FailWith(dwErr, Subject(args));
    if (!args.bForce &&
        !Confirm("Delete the registry value " +
                 (args.strName.empty() ? std::string("(Default)") : args.strName))) {
      return Fail("The operation was canceled by the user.");
    }
    dwErr = NativeTools().RegDeleteValue(key.Get(), args.strName.c_str()).Error();
  } else if (args.bAllValues) {
    if (!args.bForce && !Confirm("Delete all values under the registry key " + DisplayKey(args)))
      return Fail("The operation was canceled by the user.");
    std::vector<Platform::RegValue> values;
    dwErr = Sys().RegEnumValues(key.Get(), &values).Error();
    for (Platform::RegValue& value : values) {
      if (dwErr != kErrSuccess) break;
      dwErr = NativeTools().RegDeleteValue(key.Get(), value.strName.c_str()).Error();
      Wipe(&value.data);
    }
  } else {
    if (args.strSubKey.empty()) return Fail("ERROR: The root key cannot be deleted.");
    if (!args.bForce && !Confirm("Permanently delete the registry key " + DisplayKey(args)))
      return Fail("The operation was canceled by the user.");
    dwErr = NativeTools().RegDeleteTree(velm::kHKeyLocalMachine, args.strSubKey.c_str()).Error();
  }
  if (dwErr != kErrSuccess) return FailWith(dwErr, Subject(args));
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// Standard input as a terminal whose echo is off while a secret is typed, and back on at every
// way out, an interrupt included.
class QuietTerminal {
 public:
  // false when standard input is no terminal (a pipe or a file): it is read as it comes.
  bool Start() {
#if defined(_WIN32)
    m_hInput = GetStdHandle(STD_INPUT_HANDLE);
    if (m_hInput == INVALID_HANDLE_VALUE || !GetConsoleMode(m_hInput, &m_dwMode)) return false;
    m_bQuiet = SetConsoleMode(m_hInput, m_dwMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
#else
    if (tcgetattr(STDIN_FILENO, &s_saved) != 0) return false;
    struct termios quiet = s_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    for (int nSignal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(nSignal, Restore);
    m_bQuiet = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
#endif
    return true;
  }
  // After a line was read: the console did not echo its line end (a terminal does, ECHONL).
  void LineRead() const {
#if defined(_WIN32)
    if (m_bQuiet) std::cerr << "\n";
#endif
  }
  ~QuietTerminal() {
    if (!m_bQuiet) return;
#if defined(_WIN32)
    SetConsoleMode(m_hInput, m_dwMode);
#else
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &s_saved);
    for (int nSignal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(nSignal, SIG_DFL);
#endif
  }

 private:
  bool m_bQuiet = false;
#if defined(_WIN32)
  HANDLE m_hInput = INVALID_HANDLE_VALUE;
  DWORD m_dwMode = 0;
#else
  static inline struct termios s_saved {};
  // Puts the echo back and ends the program as the signal would have.
  static void Restore(int nSignal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &s_saved);
    signal(nSignal, SIG_DFL);
    raise(nSignal);
  }
#endif
};

// One line of standard input without its line end; false at its end.
bool ReadLine(std::string* pLine) {
  if (!std::getline(std::cin, *pLine)) return false;
  if (!pLine->empty() && pLine->back() == '\r') pLine->pop_back();
  return true;
}

int Secret(const Args& args) {
  if (!args.bHasName || args.bAllValues || args.bHasType || args.bHasData) return Usage();
  std::string strSecret;
  {
    // On a terminal, as passwd asks: a prompt, no echo, and the secret typed twice.
    QuietTerminal terminal;
    if (terminal.Start()) {
      std::string strAgain;
      std::cerr << "Secret for " << args.strName << ": " << std::flush;
      const bool bRead = ReadLine(&strSecret);
      terminal.LineRead();
      if (bRead && !strSecret.empty()) {
        std::cerr << "Retype the secret for " << args.strName << ": " << std::flush;
        const bool bSame = ReadLine(&strAgain) && strAgain == strSecret;
        terminal.LineRead();
        Wipe(&strAgain);
        if (!bSame) {
          Wipe(&strSecret);
          return Fail("ERROR: The two entries differ; nothing was stored.");
        }
      }
    } else if (!ReadLine(&strSecret)) {
      strSecret.clear();
    }
  }
  if (strSecret.empty()) return Fail("ERROR: No secret on standard input.");
  OpenKey key;
  WinError dwErr = key.Create(args.strSubKey);
  if (dwErr == kErrSuccess)
    dwErr =
        NativeTools().StoreSecret(args.strSubKey.c_str(), args.strName.c_str(), strSecret).Error();
  Wipe(&strSecret);
  if (dwErr != kErrSuccess) return FailWith(dwErr, Subject(args));
  WarnOnKey(args);
  WarnOnValueName(args);
  const velm::KnownSetting* pSetting = velm::FindKnownSetting(args.strSubKey, args.strName);
  if (pSetting && !pSetting->bSecret) {
    std::cerr << "WARNING: the module reads " << pSetting->pszName << " as "
              << velm::RegTypeName(pSetting->dwType) << ", not as a protected secret: "
              << velm::SettingDefaultText(*pSetting) << ".\n";
  }
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// The emulated registry keeps the deletions left for the next restart where Windows keeps
// them; this is the step of the restart that carries them out.
int PendingDeletes() {
#ifdef _WIN32
  return Fail("ERROR: Windows carries out pending deletions itself at restart.");
#else
  static const char* const kKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  static const char* const kValue = "PendingFileRenameOperations";
  OpenKey key;
  WinError dwErr = key.Open(kKey);
  if (dwErr == kErrFileNotFound) return 0;
  if (dwErr != kErrSuccess) return FailWith(dwErr, std::string("HKEY_LOCAL_MACHINE\\") + kKey);
  uint32_t nSize = 0;
  uint32_t dwType = 0;
  dwErr = Sys().RegQueryValue(key.Get(), kValue, &dwType, nullptr, &nSize).Error();
  if (dwErr == kErrFileNotFound) return 0;
  std::string data(nSize, '\0');
  if (dwErr == kErrSuccess)
    dwErr = Sys().RegQueryValue(key.Get(), kValue, &dwType, data.data(), &nSize).Error();
  if (dwErr != kErrSuccess) return FailWith(dwErr, std::string("HKEY_LOCAL_MACHINE\\") + kKey);
  data.resize(nSize);
  std::vector<std::string> items;
  for (size_t nPos = 0; nPos < data.size();) {
    size_t nEnd = data.find('\0', nPos);
    if (nEnd == std::string::npos) nEnd = data.size();
    items.push_back(data.substr(nPos, nEnd - nPos));
    nPos = nEnd + 1;
  }
  // Pairs of (path, target); an empty target means delete. The list ends with an empty item.
  std::string strKept;
  int nFailed = 0;
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    const std::string& strFrom = items[i];
    const std::string& strTo = items[i + 1];
    if (strFrom.empty()) break;
    Status done;
    if (strTo.empty()) {
      // A read-only file is deleted too; the deletion says whether the file is gone.
      static_cast<void>(Sys().SetFileAttributesNormal(strFrom.c_str()));
      done = Sys().DeleteFile(strFrom.c_str());
    } else {
      done = Sys().MoveFile(strFrom.c_str(), strTo.c_str(), true);
    }
    const WinError dwOpErr = done.Error();
    if (done.Ok() || dwOpErr == kErrFileNotFound || dwOpErr == velm::kErrPathNotFound) {
      std::cout << (strTo.empty() ? "deleted " : "moved ") << strFrom << "\n";
    } else {
      // Kept for the next run.
      std::cerr << "ERROR: " << strFrom << ": error " << dwOpErr << "\n";
      strKept += strFrom;
      strKept.push_back('\0');
      strKept += strTo;
      strKept.push_back('\0');
      ++nFailed;
    }
  }
  if (strKept.empty()) {
    dwErr = NativeTools().RegDeleteValue(key.Get(), kValue).Error();
  } else {
    strKept.push_back('\0');
    dwErr = Sys()
                .RegSetValue(key.Get(), kValue, kRegMultiSz, strKept.data(),
                             static_cast<uint32_t>(strKept.size()))
                .Error();
  }
  if (dwErr != kErrSuccess && dwErr != kErrFileNotFound)
    return FailWith(dwErr, std::string("HKEY_LOCAL_MACHINE\\") + kKey);
  return nFailed == 0 ? 0 : 1;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // An exception from any command ends in the handler below with exit status 1 instead of
  // terminating the program.
  try {
    Args args;
    // Recognized only as the first argument, unlike the help options, which are looked for in
    // every position.
    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
      std::cout << "velmreg " << VELMLOG_VERSION_STRING << "\n";
      return 0;
    }
    // Runs before any parsing, so a help option anywhere on the line prevents the command from
    // being carried out, even where it stands as the operand of /v or /d.
    for (int i = 1; i < argc; ++i) {
      if (strcmp(argv[i], "/?") == 0 || strcmp(argv[i], "-h") == 0 ||
          strcmp(argv[i], "--help") == 0)
        return Help();
    }
    if (!ParseArgs(argc, argv, &args)) return Usage();
    if (args.strCommand == "add") return Add(args);
    if (args.strCommand == "query") return Query(args);
    if (args.strCommand == "delete") return Delete(args);
    if (args.strCommand == "secret") return Secret(args);
    if (args.strCommand == "pendingdeletes") return PendingDeletes();
    // Reached by an unknown command followed by a valid key, since ParseArgs does not check the
    // command's name.
    return Usage();
  } catch (...) {
    return Fail("ERROR: Out of memory.");
  }
}
