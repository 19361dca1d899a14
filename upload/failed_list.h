// The failed-file list file.txt (upload/failed_list.cpp holds its reader and its writer).
#pragma once

namespace velm {

// Appends "0\t0\t<path>\r\n" in UTF-16LE to the failed-file list, creating the file with its
// byte-order mark. The caller holds g_FailedListLock (CTransFileThrd::AddFailedFile takes it).
// true when the line was written.
bool WriteFailedLine(const char* pszPath);

}  // namespace velm
