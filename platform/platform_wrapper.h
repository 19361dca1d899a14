// A Platform that forwards every call to another one. Tests derive from it and override the one
// call they want to fail or to answer differently.
#pragma once

#include "platform/platform.h"

namespace velm {

class PlatformWrapper : public Platform {
 public:
  // Binds a reference without taking ownership, so the target must outlive the wrapper. Passing
  // Sys() works only before this wrapper is installed, since afterwards it would name the wrapper
  // itself and calls would recurse.
  explicit PlatformWrapper(Platform& target) : m_target(target) {}

  LocalTime Now() override { return m_target.Now(); }
  uint32_t ProcessId() override { return m_target.ProcessId(); }
  uint32_t ThreadId() override { return m_target.ThreadId(); }
  std::string ExecutablePath() override { return m_target.ExecutablePath(); }

  Result<std::unique_ptr<File>> OpenFile(const char* pszPath, FileAccess access, FileShare share,
                                         FileDisposition disposition) override {
    return m_target.OpenFile(pszPath, access, share, disposition);
  }
  Result<std::unique_ptr<TraceFile>> OpenTraceFile(const char* pszPath) override {
    return m_target.OpenTraceFile(pszPath);
  }
  Status GetFileStatus(const char* pszPath, uint64_t* pSize, bool* pDirectory) override {
    return m_target.GetFileStatus(pszPath, pSize, pDirectory);
  }
  Status SetFileAttributesNormal(const char* pszPath) override {
    return m_target.SetFileAttributesNormal(pszPath);
  }
  Status DeleteFile(const char* pszPath) override { return m_target.DeleteFile(pszPath); }
  Status MoveFile(const char* pszFrom, const char* pszTo, bool bReplace) override {
    return m_target.MoveFile(pszFrom, pszTo, bReplace);
  }
  Status DeleteFileAtRestart(const char* pszPath) override {
    return m_target.DeleteFileAtRestart(pszPath);
  }
  Result<uint64_t> GetFreeSpace(const char* pszDirectory) override {
    return m_target.GetFreeSpace(pszDirectory);
  }
  Status FindFiles(const char* pszPattern, std::vector<FindEntry>* pEntries) override {
    return m_target.FindFiles(pszPattern, pEntries);
  }
  Result<std::unique_ptr<FileLock>> TakeFileLock(const char* pszPath) override {
    return m_target.TakeFileLock(pszPath);
  }

  uint32_t GetPrivateProfileString(const char* pszSection, const char* pszKey,
                                   const char* pszDefault, char* pBuf, uint32_t nSize,
                                   const char* pszFile) override {
    return m_target.GetPrivateProfileString(pszSection, pszKey, pszDefault, pBuf, nSize, pszFile);
  }

  Result<int> AnsiToWide(const char* pSrc, int cchSrc, char16_t* pDst, int cchDst) override {
    return m_target.AnsiToWide(pSrc, cchSrc, pDst, cchDst);
  }
  Result<int> WideToAnsi(const char16_t* pSrc, int cchSrc, char* pDst, int cchDst) override {
    return m_target.WideToAnsi(pSrc, cchSrc, pDst, cchDst);
  }
  uint32_t AnsiCodePage() override { return m_target.AnsiCodePage(); }

  Status RegOpenKey(RegKey root, const char* pszSubKey, RegKey* pKey) override {
    return m_target.RegOpenKey(root, pszSubKey, pKey);
  }
  Status RegQueryValue(RegKey key, const char* pszName, uint32_t* pType, void* pData,
                       uint32_t* pSize) override {
    return m_target.RegQueryValue(key, pszName, pType, pData, pSize);
  }
  Status RegSetValue(RegKey key, const char* pszName, uint32_t dwType, const void* pData,
                     uint32_t nSize) override {
    return m_target.RegSetValue(key, pszName, dwType, pData, nSize);
  }
  Status RegSetValueLazily(RegKey key, const char* pszName, uint32_t dwType, const void* pData,
                           uint32_t nSize) override {
    return m_target.RegSetValueLazily(key, pszName, dwType, pData, nSize);
  }
  void RegCloseKey(RegKey key) override { m_target.RegCloseKey(key); }
  Status RegEnumValues(RegKey key, std::vector<RegValue>* pValues) override {
    return m_target.RegEnumValues(key, pValues);
  }
  Status LoadSecret(const char* pszSubKey, const char* pszName, std::string* pSecret) override {
    return m_target.LoadSecret(pszSubKey, pszName, pSecret);
  }

  Result<std::unique_ptr<Thread>> CreateThread(ThreadKind kind, ThreadBody body, void* pParam,
                                               bool bSuspended) override {
    return m_target.CreateThread(kind, body, pParam, bSuspended);
  }
  bool WaitTaskThreads(uint32_t dwMs) override {
    return m_target.WaitTaskThreads(dwMs);
  }
  uint32_t AbandonStalledThreads() override { return m_target.AbandonStalledThreads(); }
  bool WaitEvent(CEvent& event, uint32_t dwMs) override { return m_target.WaitEvent(event, dwMs); }
  uint32_t Pause(uint32_t dwMicroseconds) override { return m_target.Pause(dwMicroseconds); }

  Status PreloadInternetClient(std::string* pstrCause) override {
    return m_target.PreloadInternetClient(pstrCause);
  }
  Status LoadInternetClient(std::string* pstrCause) override {
    return m_target.LoadInternetClient(pstrCause);
  }
  Result<std::unique_ptr<InternetSession>> OpenInternetSession() override {
    return m_target.OpenInternetSession();
  }

 protected:
  // Protected so that an override can still make the real call before or after its own work.
  Platform& m_target;
};

}  // namespace velm
