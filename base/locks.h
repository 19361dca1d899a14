// The module-wide locks, with what each guards. What has one owner keeps its own short-held lock
// there: the remote names claimed (upload/remote_names.cpp), the first read of the FTP password
// (upload/settings.h), the converted texts (base/ansi_text.cpp) and the local files in flight
// (upload/send_file_thread.cpp, released within a hold of the failed-file list).
//
//   lock                 guards                                              taken by
//   g_LogWriteLock       writing and rotating the audit log file, g_LogCount,  record writer,
//                        g_LogBuffer and g_LogBufferW                          size check, rotation
//   g_BlackBoxListLock   g_BlackBoxList                                      rotation, scan,
//                                                                            processing-file thread
//   g_FailedListLock     the failed-file list file and its buffers           CFailedFileList alone
//   g_ConfigLock         reading velmclient.ini                              start-up
//
// Of the locks below, the only nesting is g_LogWriteLock outside g_BlackBoxListLock. No code
// takes them the other way round, and no other two of them are ever held together.
#pragma once

#include "platform/lock.h"

namespace velm {

extern CCriticalSection g_LogWriteLock;
extern CCriticalSection g_BlackBoxListLock;
extern CCriticalSection g_FailedListLock;
extern CCriticalSection g_ConfigLock;

}  // namespace velm
