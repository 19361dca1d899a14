// The module's global state put back between tests, one function for each layer that keeps some.
#pragma once

namespace velm::test {

// As a fresh load has it: every path and the server texts empty, terminal id 0, network state
// 0, BlackBox size 100, the exports' calls admitted.
void ResetModuleState();
// As a fresh load has it: no audit log file left open by a record, no pending file, no record
// counted since the last size check, BlackBox size 100.
void ResetStoreState();
// As a fresh load has it: no send-file thread counted, uploads not stopped, no remote name
// claimed, nothing known of the failed-file list's lines, the upload settings at their defaults
// without an account.
void ResetUploadState();

}  // namespace velm::test
