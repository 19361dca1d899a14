// The start-up and shutdown sequence and the application object whose hooks the load and unload
// of the module call.
#pragma once

#include "base/module_state.h"

namespace velm {

void StartModule();
void InitLogPaths();
void GetClientConfig();
void StopModule();

// The application class: the hooks the load and unload of the module call.
class CWinApp {
 public:
  virtual ~CWinApp() = default;
  virtual bool InitInstance();
  virtual int ExitInstance();
};

// The application object: InitInstance runs the start-up sequence, ExitInstance the shutdown.
class CMFCDLLApp : public CWinApp {
 public:
  ~CMFCDLLApp() override = default;
  bool InitInstance() override;
  int ExitInstance() override;
};

extern CMFCDLLApp theApp;

}  // namespace velm
