// The failed-file list file.txt (upload/failed_list.cpp holds its reader and its writer).
#pragma once

namespace velm {

// Appends "0\t0\t<path>\r\n" in UTF-16LE to the failed-file list, creating the file with its
// byte-order mark. The caller holds g_FailedListLock (CTransFileThrd::AddFailedFile takes it).
// true when the line was written.
// A path the list names already is not added again (true): a file is named once, so that it
// is offered once a pass however often its attempts failed.
bool WriteFailedLine(const char* pszPath);

// Drops what this process knows of the list's lines; they are read again from the file when a
// line is next written. The caller holds g_FailedListLock.
void ForgetListedPaths();

}  // namespace velm
