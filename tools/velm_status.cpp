// velm_status: the module's state on disk and in the registry at a glance, in 80 columns, and
// whether it is healthy. What the module would do is computed with the module's own code: its
// settings table and reads, the store's limits, the upload settings' reader.
// `velm_status --help` says what it shows.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/ansi_text.h"
#include "base/install_layout.h"
#include "base/known_settings.h"
#include "base/registry.h"
#include "platform/ascii_case.h"
#include "platform/platform.h"
#include "store/blackbox_name.h"
#include "store/record_format.h"
#include "store/rotation.h"
#include "tools/common_options.h"
#include "tools/record_decoder.h"
#include "upload/settings.h"
#include "velmlog.h"
#if !defined(_WIN32)
#include "platform/posix/posix_platform.h"
#endif

namespace {

namespace fs = std::filesystem;
using velm::EqualNoCase;
using velm::Sys;

// Line wraps at this width. It is counted over the whole output line, so the value's room is what
// the label column leaves.
constexpr size_t kWidth = 80;
// The least width of the label column: shorter labels are padded to it so that the values line up.
constexpr size_t kLabelWidth = 14;
// Of a long trace only its end is read: the last upload is there.
constexpr uint64_t kTraceTail = 8ull << 20;

constexpr const char* kHelp =
    "NAME\n"
    "    velm_status - show the state and health of a VELMLog installation\n"
    "\n"
    "SYNOPSIS\n"
    "    velm_status [--json] [INSTALL_DIR]\n"
    "    velm_status --help | --version\n"
    "\n"
    "DESCRIPTION\n"
    "    Shows in 80 columns, wrapping a long line, for the installation\n"
    "    directory INSTALL_DIR or else the one the registry value InstallPath\n"
    "    names:\n"
    "      - the registry in use (Linux: the directory of the emulated registry);\n"
    "      - the server and terminal id of velmclient.ini;\n"
    "      - the size of the audit log VELMLog/PluginLog.txt against the limit\n"
    "        the service host applies;\n"
    "      - the BlackBox files waiting for upload: count, bytes, the oldest;\n"
    "      - the files in VELMLog/file.txt (failed uploads waiting to be\n"
    "        retried), each counted once however often it is listed;\n"
    "      - the last upload's result and, when it failed, its cause, as the\n"
    "        module's trace VELMRun/QXLog.txt tells them;\n"
    "      - the free space on the log directory's disk against the 250 MiB\n"
    "        below which each rotation deletes the oldest BlackBox file;\n"
    "      - whether the service can upload (its FTP account and port);\n"
    "      - each setting of the module with its type and what the module\n"
    "        makes of it: the value in use, or the default where it is missing\n"
    "        or of a type the module does not read. Of the FTP password only\n"
    "        whether it is set is shown;\n"
    "      - the health: healthy, or degraded with each reason.\n"
    "    It reads only: nothing is changed.\n"
    "\n"
    "OPTIONS\n"
    "    --json   print the same facts as one JSON object instead\n"
    "\n"
    "EXIT STATUS\n"
    "    0  healthy\n"
    "    1  degraded: file.txt lists files, the last upload failed, the free\n"
    "       space is below 250 MiB, or a setting has a type the module does\n"
    "       not read; or no installation is configured, or its directory does\n"
    "       not exist\n"
    "    2  wrong usage\n";

// Lines of at most 80 columns: a value too long for its line goes on in the next ones, under
// itself, broken at a blank where there is one.
void Line(const std::string& strLabel, const std::string& strValue) {
  // The head is the label padded to at least 14 characters. Below 40 characters its full width
  // becomes the indent of the value: a setting's label of 29 leaves 51 columns. A longer one falls
  // back to an indent of 14, which leaves 66.
  std::string strHead = strLabel;
  strHead.resize(std::max(strHead.size(), kLabelWidth), ' ');
  const size_t nIndent = strHead.size() < kWidth / 2 ? strHead.size() : kLabelWidth;
  if (strHead.size() > nIndent) {
    // A label wider than the value's column: the value begins on the next line.
    printf("%s\n", strLabel.c_str());
    strHead.assign(nIndent, ' ');
  }
  const size_t nRoom = kWidth - nIndent;
  std::string strRest = strValue;
  // The body runs at least once, so an empty value still prints its label.
  do {
    size_t nTake = strRest.size();
    if (nTake > nRoom) {
      // The search starts at nRoom itself, one past the last column, so a piece that fills the
      // room exactly and is followed by a blank is not broken earlier. A blank at position 0 is
      // refused: it would take nothing and the loop would not end.
      const size_t nBlank = strRest.rfind(' ', nRoom);
      nTake = nBlank != std::string::npos && nBlank > 0 ? nBlank : nRoom;
    }
    printf("%s%s\n", strHead.c_str(), strRest.substr(0, nTake).c_str());
    strRest.erase(0, nTake);
    // The blank at the break is replaced by the line end; without this the next piece would stand
    // one column to the right.
    if (!strRest.empty() && strRest[0] == ' ') strRest.erase(0, 1);
    strHead.assign(nIndent, ' ');
  } while (!strRest.empty());
}

// Units are powers of 1024 with one decimal: 1023 gives "1023 B", 1024 gives "1.0 KiB" and 1536
// gives "1.5 KiB".
std::string Bytes(uint64_t n) {
  char buf[32];
  if (n < 1024) {
    snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  } else if (n < 1024ull * 1024) {
    snprintf(buf, sizeof buf, "%.1f KiB", n / 1024.0);
  } else if (n < 1024ull * 1024 * 1024) {
    snprintf(buf, sizeof buf, "%.1f MiB", n / (1024.0 * 1024));
  } else {
    snprintf(buf, sizeof buf, "%.1f GiB", n / (1024.0 * 1024 * 1024));
  }
  return buf;
}

// The file clock may count from another epoch than the system clock, so the time is carried over
// as its distance from now on both clocks. The two clocks are read one after the other, which can
// shift the result slightly. When the time cannot be converted, the text is "?".
std::string Time(fs::file_time_type t) {
  const auto sys = std::chrono::time_point_cast<std::chrono::seconds>(
      t - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
  const time_t tt = std::chrono::system_clock::to_time_t(sys);
  char buf[32] = "?";
  if (const struct tm* pTm = localtime(&tt)) strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", pTm);
  return buf;
}

void JsonString(std::string* pOut, const std::string& strText) {
  pOut->push_back('"');
  for (unsigned char c : strText) {
    if (c == '"' || c == '\\') {
      pOut->push_back('\\');
      pOut->push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      *pOut += buf;
    } else {
      pOut->push_back(static_cast<char>(c));
    }
  }
  pOut->push_back('"');
}

std::string Json(const std::string& strText) {
  std::string out;
  JsonString(&out, strText);
  return out;
}

// A registry value as stored: data holds the raw bytes, which for text can include the closing
// NUL, so readers cut at the first one.
struct Value {
  bool bPresent = false;
  uint32_t dwType = 0;
  std::string data;
};

// Finds one value by listing the whole key and comparing names without regard to case. A key that
// cannot be opened or listed gives the same result as a missing value: bPresent false.
Value ReadValue(const char* pszKey, const char* pszName) {
  Value value;
  velm::RegKey hKey = 0;
  if (Sys().RegOpenKey(velm::kHKeyLocalMachine, pszKey, &hKey).Failed()) return value;
  std::vector<velm::Platform::RegValue> values;
  if (Sys().RegEnumValues(hKey, &values).Ok()) {
    for (velm::Platform::RegValue& v : values) {
      if (EqualNoCase(v.strName, pszName)) {
        value.bPresent = true;
        value.dwType = v.dwType;
        value.data = std::move(v.data);
      } else {
        // The listing also brings in the data of values nobody asked for, the FTP password's among
        // them, so those bytes are overwritten before the memory is released.
        std::fill(v.data.begin(), v.data.end(), '\0');
      }
    }
  }
  Sys().RegCloseKey(hKey);
  return value;
}

// A type without a name is shown by its number, such as "type 42".
std::string TypeName(uint32_t dwType) {
  const char* pszName = velm::RegTypeName(dwType);
  return pszName ? pszName : "type " + std::to_string(dwType);
}

// Widens the text to n characters; a longer one is returned whole, not cut.
std::string Pad(std::string str, size_t n) {
  str.resize(std::max(str.size(), n), ' ');
  return str;
}

// One setting as the module takes it.
struct SettingState {
  // Points into the KNOWN_SETTINGS table, so a state stays valid when its vector grows or is
  // moved.
  const velm::KnownSetting* pSetting = nullptr;
  std::string strType;  // as stored, "-" when missing, "secret"
  std::string strShown;
  bool bWrongType = false;
};

// Reads each setting of the module's table and words what the module makes of it. The order of the
// cases matters: a secret is settled before its stored type is looked at, a missing value before
// its type is checked, and a number is decoded only once its type and size are known to fit.
std::vector<SettingState> ReadSettings() {
  std::vector<SettingState> states;
  for (const velm::KnownSetting& setting : velm::KNOWN_SETTINGS) {
    // The table also holds settings of other keys; those are not listed here.
    if (!EqualNoCase(setting.pszKey, velm::SETTING_KEY)) continue;
    SettingState state;
    state.pSetting = &setting;
    Value value = ReadValue(setting.pszKey, setting.pszName);
    state.strType = value.bPresent ? TypeName(value.dwType) : "-";
    if (setting.bSecret) {
      // The secret is loaded only for the error code, which tells whether it can be had. The text
      // itself is overwritten at once and is not shown.
      std::string strSecret;
      const velm::WinError dwErr =
          Sys().LoadSecret(setting.pszKey, setting.pszName, &strSecret).Error();
      std::fill(strSecret.begin(), strSecret.end(), '\0');
      state.strType = "secret";
      if (dwErr == velm::kErrSuccess) {
        // UploadPrediction looks for the beginning "set" to learn whether there is a password, so
        // this text and the next must keep it, and the texts for a password that cannot be used
        // must not begin with it.
        state.strShown = "set";
      } else if (dwErr == velm::kErrAccessDenied) {
        state.strShown = "set (not readable by this user)";
      } else if (value.bPresent) {
        // The value exists but cannot be loaded as a secret. That is treated as a wrong type, so
        // it also makes the installation degraded.
        state.strShown = "not a protected secret: " + velm::SettingDefaultText(setting);
        state.bWrongType = true;
      } else {
        state.strShown = "missing: " + velm::SettingDefaultText(setting);
      }
    } else if (!value.bPresent) {
      state.strShown = "missing: " + velm::SettingDefaultText(setting);
    } else if (!velm::SettingTypeFits(setting, value.dwType,
                                      static_cast<uint32_t>(value.data.size()))) {
      state.strShown = "wrong type: " + velm::MistypedSettingEffect(setting, value.data);
      state.bWrongType = true;
    } else if (setting.dwType == velm::kRegDword) {
      const uint32_t dwValue =
          velm::DwordFromBytes(reinterpret_cast<const unsigned char*>(value.data.data()));
      const std::string strEffect = velm::SettingNumberEffect(setting, dwValue);
      state.strShown = std::to_string(dwValue) + (strEffect.empty() ? "" : ", " + strEffect);
    } else {
      // Text ends at the first NUL. When there is none, find gives npos and the whole data is
      // taken.
      state.strShown = value.data.substr(0, value.data.find('\0'));
    }
    // For the password, value.data holds the stored bytes, so it is overwritten in every case
    // before the next setting is read.
    std::fill(value.data.begin(), value.data.end(), '\0');
    states.push_back(std::move(state));
  }
  return states;
}

// The upload the service host would make, from the module's own reading of its settings.
std::string UploadPrediction(const std::vector<SettingState>& settings) {
  // Load must come before Values, which gives what was read.
  velm::UploadSettings().Load();
  const velm::CUploadValues& upload = velm::UploadSettings().Values();
  bool bPassword = false;
  for (const SettingState& state : settings)
    if (state.pSetting->bSecret) bPassword = state.strShown.compare(0, 3, "set") == 0;
  // Two sources must agree before an upload is predicted: the settings reader's bPasswordPending,
  // and the password's state as ReadSettings found it. Missing either, the port and the interval
  // are not shown at all.
  if (!upload.bPasswordPending || !bPassword) {
    return "no upload: no account (FtpUser and FtpPassword); the service never connects";
  }
  return "as " + upload.strFtpUser + ", port " + std::to_string(upload.nFtpPort) +
         ", a pass every " + std::to_string(upload.dwProcessInterval) + " ms";
}

// The last upload attempt that ended, as the module's trace tells it: each send-file thread
// writes "Start Send Log <file>....", then a line "FTP upload failed: <cause>" when it fails,
// or, when it succeeds, the start of the rename and nothing more.
struct LastUpload {
  // False when the trace is missing or holds no finished attempt; the other members then mean
  // nothing.
  bool bKnown = false;
  bool bFailed = false;
  std::string strFile;
  std::string strCause;
  std::string strWhen;  // the trace line's date and time
};

// Replays the trace line by line and keeps one open attempt per thread, since the lines of
// parallel uploads are mixed. A failure closes an attempt on its own line. A success has no line
// of its own and is concluded later, from the thread's next line or from the end of the trace.
LastUpload ReadLastUpload(const fs::path& trace) {
  LastUpload last;
  std::string data;
  if (!velm::tools::ReadWholeFile(trace.string(), &data, nullptr)) return last;
  if (data.size() > kTraceTail) {
    // The cut can fall inside a line, so the remainder of that line is dropped with its CR LF. An
    // upload whose start lies before the cut is not seen: its later lines find no open attempt and
    // are passed over.
    data.erase(0, data.size() - kTraceTail);
    data.erase(0, std::min(data.size(), data.find("\r\n") + 2));
  }
  // These texts must equal what the module writes, or attempts go unnoticed. The two Chinese ones
  // say that the upload has ended and the renaming on the server begins, and that the renaming
  // failed. The first ends in "\n", which stays in the message because trace lines are split at CR
  // LF.
  const std::string strStart = "Start Send Log ";
  const std::string strFailed = "FTP upload failed: ";
  const std::string strRename = velm::AnsiText(u8"FTP审计日志上传结束，开始修改服务器的文件名...\n");
  const std::string strRenameFailed = velm::AnsiText(u8"FTP Rename失败....");
  const std::string strNoteLost = "Remote name of ";
  struct Attempt {
    std::string strThread;
    std::string strFile;
    std::string strWhen;
    bool bRenaming = false;
    size_t nRenameLine = 0;
  };
  // Holds at most one attempt per thread: a new start first removes what the same thread left
  // open.
  std::vector<Attempt> running;
  // The attempt that ended on the latest line of the trace is the last one.
  size_t nLastLine = 0;
  auto finish = [&](std::vector<Attempt>::iterator it, bool bFailed, const std::string& strCause,
                    const std::string& strWhen, size_t nLine) {
    if (!last.bKnown || nLine >= nLastLine) {
      last.bKnown = true;
      last.bFailed = bFailed;
      last.strFile = it->strFile;
      last.strCause = strCause;
      last.strWhen = strWhen;
      nLastLine = nLine;
    }
    return running.erase(it);
  };
  size_t nPos = 0;
  for (size_t nLine = 0; nPos < data.size(); ++nLine) {
    size_t nEnd = data.find("\r\n", nPos);
    // The last line may lack its CR LF; it then reaches to the end of the data, and nPos passes
    // the end, which stops the loop.
    if (nEnd == std::string::npos) nEnd = data.size();
    const std::string strLine = data.substr(nPos, nEnd - nPos);
    nPos = nEnd + 2;
    // "[I] 9/ 3, 9: 5: 7 (t 12;p 34),message"
    const size_t nThread = strLine.find(" (t ");
    const size_t nMessage = strLine.find("),", nThread == std::string::npos ? 0 : nThread);
    // Lines without this head, such as the further lines of a longer message, belong to no attempt
    // and are skipped.
    if (strLine.size() < 4 || strLine[0] != '[' || nThread == std::string::npos ||
        nMessage == std::string::npos)
      continue;
    // Takes what stands between the 4 characters of "[I] " and " (t ": the sample line above gives
    // "9/ 3, 9: 5: 7".
    std::string strWhen = strLine.substr(4, nThread - 4);
    strWhen.erase(0, strWhen.find_first_not_of(' '));
    // For the sample line this is " (t 12;p 34". The part after the semicolon is included, so
    // equal thread numbers with different p numbers are kept apart.
    const std::string strThread = strLine.substr(nThread, nMessage - nThread);
    const std::string strMessage = strLine.substr(nMessage + 2);
    auto it = std::find_if(running.begin(), running.end(),
                           [&](const Attempt& a) { return a.strThread == strThread; });
    // Another line of a thread whose upload reached the rename, but for those the rename itself
    // writes (its failure, a note not kept): the upload succeeded.
    const bool bFailure = strMessage.compare(0, strFailed.size(), strFailed) == 0;
    // A rename that failed does not undo the upload: these lines leave the attempt open with
    // bRenaming set, and it ends as succeeded.
    const bool bOfRename = strMessage == strRenameFailed ||
                           strMessage.compare(0, strNoteLost.size(), strNoteLost) == 0;
    if (it != running.end() && it->bRenaming && !bFailure && !bOfRename) {
      finish(it, false, "", it->strWhen, it->nRenameLine);
      // The erase made the iterator invalid, and the thread has no open attempt any more. The
      // current line is still examined below, since it may be the start of the thread's next
      // upload.
      it = running.end();
    }
    if (strMessage.compare(0, strStart.size(), strStart) == 0) {
      // An earlier attempt still open here had neither failed nor reached its rename, so its
      // outcome is unknown and it is dropped without being reported.
      if (it != running.end()) running.erase(it);
      // Reduces the message to the bare file name: the dots the module adds go first, then the
      // directories with either kind of slash. "Start Send Log D:\logs\f7...." gives "f7".
      std::string strFile = strMessage.substr(strStart.size());
      while (!strFile.empty() && strFile.back() == '.') strFile.pop_back();
      const size_t nSlash = strFile.find_last_of("\\/");
      if (nSlash != std::string::npos) strFile.erase(0, nSlash + 1);
      running.push_back({strThread, strFile, strWhen, false, 0});
    } else if (it != running.end() && bFailure) {
      std::string strCause = strMessage.substr(strFailed.size());
      while (!strCause.empty() && strCause.back() == '\n') strCause.pop_back();
      // A failure after the rename began also comes here, because bFailure kept the attempt from
      // being closed as a success above.
      finish(it, true, strCause, strWhen, nLine);
    } else if (it != running.end() && strMessage == strRename) {
      it->bRenaming = true;
      // From here on the attempt carries the time and line of its rename, which stand for the
      // moment of success however late that is concluded.
      it->strWhen = strWhen;
      it->nRenameLine = nLine;
    }
  }
  // A thread that reached the rename and traced nothing after it succeeded.
  for (auto it = running.begin(); it != running.end();) {
    // finish erases the element and returns the one after it, so the iterator advances in both
    // cases. Attempts that have not reached the rename are still under way and are not counted.
    it = it->bRenaming ? finish(it, false, "", it->strWhen, it->nRenameLine) : it + 1;
  }
  return last;
}

// Returns the exit code 2 for main to pass on.
int Usage(const std::string& strArg) {
  fprintf(stderr,
          "velm_status: %s: unexpected argument\nusage: velm_status [--json] [INSTALL_DIR]\n"
          "Try 'velm_status --help' for more information.\n",
          strArg.c_str());
  return 2;
}

// Every fact shown, gathered first, then shown as text or JSON.
struct Status {
  // The members keep their initial values when strError is set, because Gather is then not called.
  // ShowText and ShowJson test strError, bLogDir and the other flags before they use what depends
  // on them.
  std::string strRegistry;
  std::string strInstall;
  // True until a directory is given on the command line; main also uses it to refuse a second one.
  bool bFromRegistry = true;
  std::string strError;  // why there is nothing to look at
  bool bIni = false;
  std::string strServer, strTerminal;
  bool bRunDir = false;
  bool bLogDir = false;
  bool bAudit = false;
  uint64_t nAuditBytes = 0;
  uint32_t dwBlackBoxKb = velm::BLACKBOX_SIZE_SETTING.dwDefault;
  int64_t nLimit = 0;
  uint64_t nWaiting = 0, nWaitingBytes = 0;
  std::string strOldest, strOldestTime;
  bool bFailedList = false;
  std::string strFailedListError;
  uint64_t nFailedFiles = 0, nFailedEntries = 0;
  LastUpload last;
  bool bFreeKnown = false;
  uint64_t nFree = 0;
  std::string strUpload;
  std::vector<SettingState> settings;
  // One sentence for each reason. The list decides the health line, the JSON "healthy" member and
  // the exit code together, so a new check needs just one entry here.
  std::vector<std::string> degraded;
};

// Fills the status for an installation directory that main has found to exist. The order counts in
// two places: the settings come before the upload prediction that uses them, and the log directory
// is tested before all that is looked up after it.
void Gather(Status* p) {
  Status& st = *p;
  // The files the module would use, in the system's own form.
  const velm::CInstallLayout layout(st.strInstall);
  const fs::path ini = velm::SystemPath(layout.ClientConfigFile());
  // Passing an error code makes the file tests answer false, instead of throwing, for a path that
  // is missing or cannot be examined.
  std::error_code ec;
  if (fs::is_regular_file(ini, ec)) {
    st.bIni = true;
    char szServer[256] = {};
    char szId[8] = {};
    // The default is empty, so a missing entry and an empty one look the same and are shown as
    // "(no server ip)" or "(none)".
    Sys().GetPrivateProfileString("LocalKey", "server ip", "", szServer, sizeof szServer,
                                  ini.string().c_str());
    Sys().GetPrivateProfileString("terminal id", "id", "", szId, sizeof szId,
                                  ini.string().c_str());
    st.strServer = szServer;
    st.strTerminal = szId;
  }
  st.bRunDir = fs::is_directory(velm::SystemPath(layout.RunDir()), ec);
  st.settings = ReadSettings();
  for (const SettingState& state : st.settings) {
    if (state.bWrongType)
      st.degraded.push_back(std::string(state.pSetting->pszName) + " has the wrong type");
  }
  st.strUpload = UploadPrediction(st.settings);

  const fs::path logDir = velm::SystemPath(layout.LogDir());
  st.bLogDir = fs::is_directory(logDir, ec);
  // Without the log directory the rest is not gathered: limits, counts, last upload and free space
  // keep their initial values, and both output functions leave them out.
  if (!st.bLogDir) {
    st.degraded.push_back("VELMLog is missing");
    return;
  }

  // The limit the service host applies; other hosts keep the default.
  velm::CRegistry reg;
  // When the key cannot be opened, dwBlackBoxKb keeps the default it was given in Status, and the
  // limit follows from that.
  if (reg.TryOpenKey(velm::kHKeyLocalMachine, velm::SETTING_KEY)) {
    velm::ReadBlackBoxSize(reg, &st.dwBlackBoxKb);
    reg.Close();
  }
  st.nLimit = velm::AuditLogLimit(st.dwBlackBoxKb);
  const fs::path audit = velm::SystemPath(layout.AuditLogFile());
  if (fs::is_regular_file(audit, ec)) {
    st.bAudit = true;
    st.nAuditBytes = fs::file_size(audit, ec);
  }

  uint64_t nOldest = 0;
  // A directory that cannot be opened gives an empty range, so the counts stay 0.
  for (const fs::directory_entry& entry : fs::directory_iterator(logDir, ec)) {
    uint64_t nNumber = 0;
    const std::string strName = entry.path().filename().string();
    std::error_code ecEntry;
    // A file counts as waiting by its name, which must hold a BlackBox number, and a directory
    // with such a name is passed over.
    if (!velm::ParseBlackBoxNumber(strName.c_str(), &nNumber) || !entry.is_regular_file(ecEntry))
      continue;
    ++st.nWaiting;
    st.nWaitingBytes += entry.file_size(ecEntry);
    // The oldest is the one with the lowest number, not the earliest file time. Numbers and not
    // names are compared, so 9 comes before 10. nOldest means something only once strOldest is
    // set.
    if (st.strOldest.empty() || nNumber < nOldest) {
      nOldest = nNumber;
      st.strOldest = strName;
      st.strOldestTime = Time(entry.last_write_time(ecEntry));
    }
  }

  const fs::path failed = velm::SystemPath(layout.FailedListFile());
  if (fs::is_regular_file(failed, ec)) {
    st.bFailedList = true;
    velm::tools::RecordFile file;
    // When the list cannot be read, the reason is kept for the output and both counts stay 0, so
    // no "failed file(s)" reason is added.
    if (velm::tools::ReadRecordFile(failed.string(), &file, &st.strFailedListError)) {
      // "<uid>\t<type>\t<path>": a file that failed again is listed again.
      std::set<std::string> files;
      for (const std::u16string& strEntry : file.records) {
        const std::string strUtf8 = velm::tools::ToUtf8(strEntry);
        velm::LineFields fields;
        // The path alone, in lower case, identifies a file: one listed three times gives three
        // entries but one file. A line that does not split into the three fields is counted by its
        // whole text rather than lost.
        files.insert(velm::AsciiLowerCase(
            velm::SplitLineFields(strUtf8, velm::FAILED_LINE_FIELD_SEPARATOR, &fields)
                ? std::string(fields.strRest)
                : strUtf8));
      }
      st.nFailedEntries = file.records.size();
      st.nFailedFiles = files.size();
    }
    if (st.nFailedFiles > 0)
      st.degraded.push_back(std::to_string(st.nFailedFiles) + " failed file(s) in file.txt");
  }

  st.last = ReadLastUpload(velm::SystemPath(layout.DebugLogFile()));
  if (st.last.bKnown && st.last.bFailed) st.degraded.push_back("the last upload failed");

  // The free space as the module's rotation queries it, on the log directory the module builds.
  st.bFreeKnown = velm::LogDiskFreeSpace(layout.LogDir().c_str(), &st.nFree);
  // An unknown free space is shown as unknown and does not make the state degraded.
  if (st.bFreeKnown && velm::IsLowSpace(st.nFree))
    st.degraded.push_back("free space below " + Bytes(velm::LOW_SPACE_THRESHOLD));
}

// Prints what Gather found and decides nothing itself, apart from the wording. With strError set,
// only the version, the registry and the health are known and shown.
void ShowText(const Status& st) {
  printf("VELMLog %s status\n", VELMLOG_VERSION_STRING);
  Line("Registry", st.strRegistry);
  if (!st.strError.empty()) {
    Line("Health", "degraded: " + st.strError);
    return;
  }
  Line("Installation", st.strInstall + (st.bFromRegistry ? " (InstallPath)" : ""));
  if (st.bIni) {
    Line("Server", (st.strServer.empty() ? std::string("(no server ip)") : st.strServer) +
                       ", terminal id " + (st.strTerminal.empty() ? "(none)" : st.strTerminal) +
                       " (velmclient.ini)");
  } else {
    Line("Server", "velmclient.ini is missing: nothing can be uploaded");
  }
  if (!st.bRunDir) Line("Trace", "VELMRun is missing: the module writes no trace");
  if (!st.bLogDir) {
    Line("Log directory", "VELMLog is missing: every record is lost");
  } else {
    std::string strAudit = "none yet";
    if (st.bAudit) {
      // The percentage is a whole number, rounded down: 300 KiB of 1024 KiB gives 29%.
      strAudit = Bytes(st.nAuditBytes) + " of " + Bytes(static_cast<uint64_t>(st.nLimit)) + " (" +
                 std::to_string(st.nAuditBytes * 100 / static_cast<uint64_t>(st.nLimit)) + "%)";
    }
    if (st.dwBlackBoxKb == 0) strAudit += ", BlackBoxSize 0: deleted, not rotated";
    Line("Audit log", strAudit);
    Line("BlackBox", st.nWaiting == 0
                         ? std::string("none waiting")
                         : std::to_string(st.nWaiting) + " waiting, " + Bytes(st.nWaitingBytes) +
                               ", oldest " + st.strOldest + ", " + st.strOldestTime);
    std::string strFailed = "none";
    // The read error goes first, since bFailedList is set as soon as the file exists and the
    // counts would then say 0.
    if (!st.strFailedListError.empty()) {
      strFailed = st.strFailedListError;
    } else if (st.bFailedList) {
      strFailed = std::to_string(st.nFailedFiles) + " failed file(s) to offer again (" +
                  std::to_string(st.nFailedEntries) + " entries)";
    }
    Line("file.txt", strFailed);
    Line("Last upload", !st.last.bKnown ? std::string("none in the trace")
                        : st.last.bFailed
                            ? "failed at " + st.last.strWhen + ": " + st.last.strFile + ": " +
                                  st.last.strCause
                            : "succeeded at " + st.last.strWhen + ": " + st.last.strFile);
    if (!st.bFreeKnown) {
      Line("Free space", "unknown");
    } else {
      const std::string strThreshold = Bytes(velm::LOW_SPACE_THRESHOLD);
      Line("Free space",
           Bytes(st.nFree) + (velm::IsLowSpace(st.nFree)
                                  ? ", below " + strThreshold +
                                        ": each rotation deletes the oldest BlackBox file"
                                  : ", above the " + strThreshold +
                                        " below which rotations delete BlackBox files"));
    }
  }
  Line("Uploads", st.strUpload);
  printf("\nSettings (HKLM\\%s)\n", velm::SETTING_KEY);
  for (const SettingState& state : st.settings) {
    // The padding makes a label of 2 + 17 + 10 = 29 characters, so types and values form columns.
    // Line keeps that width as its indent because it is under half the line.
    Line("  " + Pad(state.pSetting->pszName, 17) + Pad(state.strType, 10), state.strShown);
  }
  printf("\n");
  // The loop adds nothing to "healthy" when there are no reasons; otherwise they follow "degraded:
  // ", separated by semicolons.
  std::string strHealth = st.degraded.empty() ? "healthy" : "degraded: ";
  for (size_t i = 0; i < st.degraded.size(); ++i) strHealth += (i ? "; " : "") + st.degraded[i];
  Line("Health", strHealth);
}

// Builds the object as one string and writes it at the end, so an exception on the way leaves no
// half object on the output. With strError set it is still a complete object, holding version,
// registry, healthy and degraded.
void ShowJson(const Status& st) {
  std::string out = "{\"version\":" + Json(VELMLOG_VERSION_STRING);
  out += ",\"registry\":" + Json(st.strRegistry);
  out += ",\"healthy\":" + std::string(st.degraded.empty() && st.strError.empty() ? "true"
                                                                                   : "false");
  out += ",\"degraded\":[";
  std::vector<std::string> reasons = st.degraded;
  // In JSON the error joins the reasons as the first one, so a reader finds every cause of
  // "healthy":false in one list.
  if (!st.strError.empty()) reasons.insert(reasons.begin(), st.strError);
  for (size_t i = 0; i < reasons.size(); ++i) out += (i ? "," : "") + Json(reasons[i]);
  out += "]";
  if (st.strError.empty()) {
    out += ",\"installation\":" + Json(st.strInstall);
    // Null means that velmclient.ini is missing, an empty string that the file has no such entry.
    out += ",\"server\":" + (st.bIni ? Json(st.strServer) : std::string("null"));
    out += ",\"terminal_id\":" + (st.bIni ? Json(st.strTerminal) : std::string("null"));
    out += ",\"trace_directory\":" + std::string(st.bRunDir ? "true" : "false");
    out += ",\"log_directory\":" + std::string(st.bLogDir ? "true" : "false");
    if (st.bLogDir) {
      out += ",\"audit_log\":{\"bytes\":" +
             (st.bAudit ? std::to_string(st.nAuditBytes) : std::string("null")) +
             ",\"limit\":" + std::to_string(st.nLimit) +
             ",\"blackbox_size_kb\":" + std::to_string(st.dwBlackBoxKb) + "}";
      out += ",\"blackbox\":{\"waiting\":" + std::to_string(st.nWaiting) +
             ",\"bytes\":" + std::to_string(st.nWaitingBytes) +
             ",\"oldest\":" + (st.strOldest.empty() ? std::string("null") : Json(st.strOldest)) +
             "}";
      out += ",\"failed_files\":" + std::to_string(st.nFailedFiles) +
             ",\"failed_entries\":" + std::to_string(st.nFailedEntries);
      // Present only when the list could not be read; the two counts before it are then 0 and say
      // nothing about the file.
      if (!st.strFailedListError.empty())
        out += ",\"failed_list_error\":" + Json(st.strFailedListError);
      if (st.last.bKnown) {
        out += ",\"last_upload\":{\"result\":" + Json(st.last.bFailed ? "failed" : "succeeded") +
               ",\"file\":" + Json(st.last.strFile) + ",\"time\":" + Json(st.last.strWhen) +
               ",\"cause\":" + (st.last.bFailed ? Json(st.last.strCause) : std::string("null")) +
               "}";
      } else {
        out += ",\"last_upload\":null";
      }
      out += ",\"free_space\":" + (st.bFreeKnown ? std::to_string(st.nFree) : std::string("null"));
      out += ",\"low_space_threshold\":" + std::to_string(velm::LOW_SPACE_THRESHOLD);
    }
    out += ",\"uploads\":" + Json(st.strUpload);
    out += ",\"settings\":[";
    for (size_t i = 0; i < st.settings.size(); ++i) {
      const SettingState& state = st.settings[i];
      // The leading std::string is needed for the joining: two plain character pointers cannot be
      // added. A missing setting has the type "-" in the text output and null here.
      out += std::string(i ? "," : "") + "{\"name\":" + Json(state.pSetting->pszName) +
             ",\"type\":" + (state.strType == "-" ? std::string("null") : Json(state.strType)) +
             ",\"wrong_type\":" + (state.bWrongType ? "true" : "false") +
             ",\"shown\":" + Json(state.strShown) + "}";
    }
    out += "]";
  }
  out += "}\n";
  fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Status st;
    bool bJson = false;
    for (int i = 1; i < argc; ++i) {
      const std::string strArg = argv[i];
      if (velm::tools::AnswerCommonOption(strArg, kHelp, "velm_status")) return 0;
      if (strArg == "--json") {
        bJson = true;
        continue;
      }
      // Anything else that begins with "-" is an unknown option, and a second directory is refused
      // because the first one cleared bFromRegistry.
      if ((!strArg.empty() && strArg[0] == '-') || !st.bFromRegistry) return Usage(strArg);
      st.strInstall = strArg;
      st.bFromRegistry = false;
    }

#if defined(_WIN32)
    st.strRegistry = "the system's (HKEY_LOCAL_MACHINE)";
#else
    st.strRegistry = velm::posix::RegistryRoot() +
                     (getenv(velm::posix::kRegistryRootVariable) ? " ($VELM_REGISTRY_ROOT)"
                                                                  : " (default)");
#endif
    if (st.bFromRegistry) {
      const velm::KnownSetting& installPath = velm::INSTALL_PATH_SETTING;
      const Value install = ReadValue(installPath.pszKey, installPath.pszName);
      // InstallPath must be REG_SZ; with another type its data is not used, and the message tells
      // this case from a missing value.
      if (!install.bPresent || install.dwType != velm::kRegSz) {
        st.strError = std::string("no installation is configured: HKLM\\") +
                      velm::INSTALL_KEY + " value InstallPath is " +
                      (install.bPresent ? "not of type REG_SZ" : "missing");
      } else {
        st.strInstall = install.data.substr(0, install.data.find('\0'));
      }
    }
    std::error_code ec;
    // Tested for both sources of the path, and skipped when an error is already known so that its
    // message is not replaced. An empty path ends here too, as a directory that does not exist.
    if (st.strError.empty() && !fs::is_directory(st.strInstall, ec)) {
      st.strError = st.strInstall + ": the installation directory does not exist";
    }
    if (st.strError.empty()) Gather(&st);
    // The text form names the error on standard error as well as in its health line. With --json
    // it is found in the object alone.
    if (!st.strError.empty() && !bJson) fprintf(stderr, "velm_status: %s\n", st.strError.c_str());
    if (bJson) {
      ShowJson(st);
    } else {
      ShowText(st);
    }
    // The same two conditions as the JSON "healthy" member, so the exit code and the output agree.
    return st.degraded.empty() && st.strError.empty() ? 0 : 1;
  } catch (...) {
    fprintf(stderr, "velm_status: out of memory\n");
    return 1;
  }
}
