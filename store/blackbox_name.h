// The BlackBox file name, made and recognised under one rule: a rotation names its file
// "BlackBoxFile_<number>.velm" in the log directory, and the scan, the send-file thread and the
// status view take a file for a BlackBox file by the same prefix and suffix.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velm {

inline constexpr char BLACKBOX_PREFIX[] = "BlackBoxFile_";
inline constexpr char BLACKBOX_SUFFIX[] = ".velm";

// g_LogDir followed by "BlackBoxFile_<n>.velm", n written as a signed 32-bit number. false when
// the path does not fit its buffer: a cut path would name another file.
bool FormatBlackBoxPath(char* pszPath, size_t nSize, uint32_t n);

// What a BlackBox file is, shared by the scan and the send-file thread, so that every file the
// scan lists is one the upload takes: "BlackBoxFile_", then any text without a path separator, a
// control character or "..", then ".velm". Bytes are compared, so case counts.
bool IsBlackBoxFileName(const char* pszName);
// g_LogDir followed by a BlackBox file name. The failed-file list is a plain file that anyone
// with rights on the log directory can write, and the service runs with high rights, so the
// module uploads and deletes nothing else.
bool IsBlackBoxFilePath(const char* pszPath);
// The number of a BlackBox file name whose middle is 1 to 10 decimal digits, as the rotation
// writes them; false for any other name.
bool ParseBlackBoxNumber(const char* pszName, uint64_t* pNumber);

}  // namespace velm
