// Footprint of the module in its hosts, against an empty library of the same kind loaded the same
// way in the same run: resident memory the load adds, shared libraries (DLLs) it brings in and
// the time of the load itself, for a plain C host that is not the service, and for the service
// host once it has uploaded its first file to a loopback FTP server. Each figure is the median
// of several runs, each in a fresh process (bench/footprint/footprint_host.c).
//
//   velm_footprint [runs] [module]     (default: 7 runs, the module of this build)
//
// Targets: a host that is not the service adds at most 3 MiB on Linux, and maps no FTP, TLS or
// HTTP library on either system. The service host maps WinInet with its first upload; libcurl it
// opens at start-up (Platform::PreloadInternetClient).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ascii_case.h"
#include "platform/platform.h"
#include "platform/tool_platform.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

#if defined(_WIN32)
const char* const kUploadStack[] = {"wininet", "crypt32", "winhttp", "secur32", "schannel"};
#else
const char* const kUploadStack[] = {"curl", "ssl",  "crypto", "gnutls", "nghttp", "ssh",
                                    "ldap", "krb5", "gssapi", "idn",    "rtmp",   "psl"};
#endif

struct Run {
  bool bOk = false;
  std::map<std::string, double> figures;
  std::vector<std::string> newModules;
};

Run Parse(const test::HostResult& result) {
  Run run;
  run.bOk = result.nExitCode == 0 && !result.bTimedOut;
  std::istringstream lines(result.strOutput);
  std::string strLine;
  while (std::getline(lines, strLine)) {
    if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
    const size_t nSpace = strLine.find(' ');
    if (nSpace == std::string::npos) continue;
    const std::string strKey = strLine.substr(0, nSpace);
    const std::string strValue = strLine.substr(nSpace + 1);
    if (strKey == "new") {
      run.newModules.push_back(strValue);
    } else {
      run.figures[strKey] = atof(strValue.c_str());
    }
  }
  if (!run.bOk)
    fprintf(stderr, "host run failed (%d): %s\n", result.nExitCode, result.strOutput.c_str());
  return run;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Scenario {
  std::string strName;
  std::vector<Run> runs;

  double MedianOf(const char* pszAfter, const char* pszBefore) const {
    std::vector<double> values;
    for (const Run& run : runs) {
      auto after = run.figures.find(pszAfter);
      auto before = run.figures.find(pszBefore);
      if (run.bOk && after != run.figures.end() && before != run.figures.end())
        values.push_back(after->second - before->second);
    }
    return Median(values);
  }
  double MedianOf(const char* pszFigure) const {
    std::vector<double> values;
    for (const Run& run : runs) {
      auto it = run.figures.find(pszFigure);
      if (run.bOk && it != run.figures.end()) values.push_back(it->second);
    }
    return Median(values);
  }
  const std::vector<std::string>& NewModules() const {
    static const std::vector<std::string> none;
    return runs.empty() ? none : runs.back().newModules;
  }
};

std::vector<std::string> UploadStackIn(const std::vector<std::string>& modules) {
  std::vector<std::string> found;
  for (const std::string& strModule : modules) {
    for (const char* pszPart : kUploadStack) {
      if (velm::AsciiLowerCase(strModule).find(pszPart) != std::string::npos) {
        found.push_back(strModule);
        break;
      }
    }
  }
  return found;
}

void ConfigureService(const test::InstallDir& install, const test::FtpServer& server) {
  install.CreateSettingKey();
  test::RegSetString(SETTING_KEY, "FtpUser", test::kFtpUser);
  static_cast<void>(NativeTools().StoreSecret(SETTING_KEY, "FtpPassword", test::kFtpPassword));
  install.SetSetting("FtpPort", server.Port());
  install.SetSetting("ProcessInterval", 200);
  install.SetSetting("RotationInterval", 300);
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

int Main(int argc, char** argv) {
  const int nRuns = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
  const std::string strModule = argc > 2 ? argv[2] : test::HostPath(VELM_LIBRARY_PATH);
  const std::string strEmpty = test::HostPath(VELM_EMPTY_LIBRARY_PATH);
  const std::string strHost = test::HostPath(VELM_FOOTPRINT_HOST_PATH);

#if !defined(_WIN32)
  // A registry of the benchmark's own, as the test programs have.
  test::TempDir registry;
  setenv("VELM_REGISTRY_ROOT", registry.Path().c_str(), 1);
#endif
  test::FtpServer server;
  if (!server.Running()) {
    fprintf(stderr, "the FTP server does not run\n");
    return 1;
  }

  Scenario empty{"empty library, other host", {}};
  Scenario other{"module, other host", {}};
  Scenario service{"module, service host, after its first upload", {}};
  for (int i = 0; i < nRuns; ++i) {
    for (Scenario* pScenario : {&empty, &other, &service}) {
      test::InstallDir install;
      install.WriteClientConfig("127.0.0.1", "12");
      test::TempDir exeDir;
      if (pScenario == &service) {
        ConfigureService(install, server);
        pScenario->runs.push_back(
            Parse(test::RunHost(strHost, strModule, exeDir.Path(), "oxservice.exe",
                                {"upload", install.NativeLogDir(), "30000"}, 60000)));
      } else {
        pScenario->runs.push_back(
            Parse(test::RunHost(strHost, pScenario == &empty ? strEmpty : strModule, exeDir.Path(),
                                "otherhost.exe", {}, 60000)));
      }
    }
  }

  const double nEmptyRss = empty.MedianOf("rss_loaded", "rss_before");
  const double nEmptyModules = empty.MedianOf("modules_loaded", "modules_before");
  const double nEmptyLoad = empty.MedianOf("load_ns");
  printf("Footprint, median of %d runs; a C host; module %s\n", nRuns, strModule.c_str());
  printf("%-46s %12s %8s %12s %10s %8s %8s\n", "", "RSS KiB", "libs", "load us", "x RSS", "x libs",
         "x load");
  // A load time below 0: not a load.
  auto row = [&](const char* pszName, double nRss, double nModules, double nLoadNs) {
    printf("%-46s %12.0f %8.0f", pszName, nRss / 1024, nModules);
    if (nLoadNs >= 0) {
      printf(" %12.1f", nLoadNs / 1000);
    } else {
      printf(" %12s", "-");
    }
    printf(" %10.2f %8.2f", Ratio(nRss, nEmptyRss), Ratio(nModules, nEmptyModules));
    if (nLoadNs >= 0) {
      printf(" %8.2f\n", Ratio(nLoadNs, nEmptyLoad));
    } else {
      printf(" %8s\n", "-");
    }
  };
  row(empty.strName.c_str(), nEmptyRss, nEmptyModules, nEmptyLoad);
  const double nOtherRss = other.MedianOf("rss_loaded", "rss_before");
  row(other.strName.c_str(), nOtherRss, other.MedianOf("modules_loaded", "modules_before"),
      other.MedianOf("load_ns"));
  row("module, service host, at load", service.MedianOf("rss_loaded", "rss_before"),
      service.MedianOf("modules_loaded", "modules_before"), service.MedianOf("load_ns"));
  row(service.strName.c_str(), service.MedianOf("rss_uploaded", "rss_before"),
      service.MedianOf("modules_uploaded", "modules_before"), -1);
  printf("service host: first upload done %.0f ms after the first record\n",
         service.MedianOf("upload_ms"));

  for (const Scenario* pScenario : {&other, &service}) {
    printf("brought in by the %s:", pScenario->strName.c_str());
    for (const std::string& strName : pScenario->NewModules()) printf(" %s", strName.c_str());
    printf("\n");
  }
  const std::vector<std::string> stack = UploadStackIn(other.NewModules());
  printf("upload stack mapped in the other host:%s", stack.empty() ? " none" : "");
  for (const std::string& strName : stack) printf(" %s", strName.c_str());
  printf("\n");
#if !defined(_WIN32)
  printf("target: other host adds at most 3 MiB: %s (%.2f MiB)\n",
         nOtherRss <= 3.0 * 1024 * 1024 ? "met" : "MISSED", nOtherRss / (1024.0 * 1024.0));
#endif
  printf("target: no FTP, TLS or HTTP library in the other host: %s\n",
         stack.empty() ? "met" : "MISSED");

  bool bAllOk = true;
  for (const Scenario* pScenario : {&empty, &other, &service}) {
    for (const Run& run : pScenario->runs) bAllOk = bAllOk && run.bOk;
  }
  return bAllOk ? 0 : 1;
}

}  // namespace
}  // namespace velm

int main(int argc, char** argv) { return velm::Main(argc, argv); }
