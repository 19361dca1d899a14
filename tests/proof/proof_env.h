// What the proof tests share: an installation configured for a service host that rotates and
// uploads quickly to a loopback server, the records found on the server and on disk, and the
// bounds of a run, which an environment variable can lengthen.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/tool_platform.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/records.h"
#include "tests/support/test_env.h"

namespace velm::test {

// An unsigned setting from the environment, or its default.
inline uint32_t EnvOr(const char* pszName, uint32_t dwDefault) {
  const char* psz = getenv(pszName);
  return psz && *psz ? static_cast<uint32_t>(strtoul(psz, nullptr, 10)) : dwDefault;
}

// Whether a record's bytes were damaged: the decoded file has no tail, no odd byte and no
// byte-order mark after offset 0.
struct FileCheck {
  size_t nFiles = 0;
  size_t nTorn = 0;
  std::vector<std::string> problems;
};

// Every record ("<uid>|audit|<text>") found, with how often.
class RecordCount {
 public:
  // Adds the records of one file's bytes; notes a file that is torn.
  void AddFile(const std::string& strName, const std::string& strBytes) {
    ++m_check.nFiles;
    const DecodedLog log = DecodeLogBytes(strBytes);
    std::string strProblem;
    if (!log.bByteOrderMark) strProblem += " no byte-order mark at the start;";
    if (strBytes.size() % 2 != 0) strProblem += " odd length;";
    if (!log.strTail.empty()) strProblem += " half a line at the end: " + log.strTail + ";";
    for (const std::string& strRecord : log.records) {
      if (strRecord.find("\xEF\xBB\xBF") != std::string::npos) {
        strProblem += " byte-order mark inside: " + strRecord + ";";
      }
      ++m_records[strRecord];
    }
    if (!strProblem.empty()) {
      ++m_check.nTorn;
      m_check.problems.push_back(strName + ":" + strProblem);
    }
  }
  int Count(const std::string& strRecord) const {
    auto it = m_records.find(strRecord);
    return it == m_records.end() ? 0 : it->second;
  }
  const std::map<std::string, int>& All() const { return m_records; }
  const FileCheck& Check() const { return m_check; }

 private:
  std::map<std::string, int> m_records;
  FileCheck m_check;
};

// The installation of a service host that rotates every dwRotationMs, looks for files to send
// every dwProcessMs and uploads to the server.
inline void ConfigureService(const InstallDir& install, const FtpServer& server,
                             uint32_t dwProcessMs, uint32_t dwRotationMs, uint32_t dwBlackBoxKb) {
  install.WriteClientConfig("127.0.0.1", "12");
  install.CreateSettingKey();
  RegSetString(SETTING_KEY, "FtpUser", kFtpUser);
  ASSERT_EQ(NativeTools().StoreSecret(SETTING_KEY, "FtpPassword", kFtpPassword).Error(),
            kErrSuccess);
  install.SetSetting("FtpPort", server.Port());
  install.SetSetting("ProcessInterval", dwProcessMs);
  install.SetSetting("RotationInterval", dwRotationMs);
  install.SetSetting("BlackBoxSize", dwBlackBoxKb);
}

// The records of every file on the server under its final name, and of the files still in the
// log directory (BlackBox files, the audit log).
inline void CountServerFiles(const FtpServer& server, RecordCount* pCount,
                             size_t* pTemporary = nullptr) {
  for (const std::string& strName : server.Files()) {
    if (strName.compare(0, 4, "data") != 0) {
      if (pTemporary) ++*pTemporary;
      continue;
    }
    pCount->AddFile("server " + strName, server.FileBytes(strName));
  }
}

inline std::vector<std::string> LocalLogFiles(const InstallDir& install) {
  std::vector<std::string> names = BlackBoxFileNames(install.NativeLogDir());
  if (FileExists(NativeJoin(install.NativeLogDir(), "PluginLog.txt")))
    names.push_back("PluginLog.txt");
  return names;
}

// The numbers after "<word> " at the start of each line of a host's output.
inline std::vector<std::vector<long>> OutputLines(const std::string& strOutput,
                                                  const std::string& strWord) {
  std::vector<std::vector<long>> lines;
  // A line the kill of the process cut short is not taken.
  std::istringstream in(strOutput.substr(0, strOutput.rfind('\n') + 1));
  std::string strLine;
  while (std::getline(in, strLine)) {
    if (strLine.compare(0, strWord.size() + 1, strWord + " ") != 0) continue;
    std::istringstream fields(strLine.substr(strWord.size() + 1));
    std::vector<long> numbers;
    std::string strField;
    while (fields >> strField) {
      const size_t nEq = strField.find('=');
      numbers.push_back(
          strtol(strField.c_str() + (nEq == std::string::npos ? 0 : nEq + 1), nullptr, 10));
    }
    lines.push_back(numbers);
  }
  return lines;
}

}  // namespace velm::test
