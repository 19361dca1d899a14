// The audit record writer: one record line, URL-decoded, converted to UTF-16LE and appended to
// the audit log file.
#pragma once

#include <cstdint>

namespace velm {

constexpr size_t LOG_BUFFER_SIZE = 10240;

void WriteLogRecord(const char* pszCategory, int32_t nUid, int32_t nType, const char* pszText);

// Decodes "+" and "%hh" in place; returns s (nullptr for nullptr).
char* UrlDecodeInPlace(char* s);

// Converts src (srcLen bytes, its string length) from the ANSI code page into dst, terminator
// included. 1 when converted, 0 when dst (srcLen + 1 units) would not hold it.
int AnsiToUtf16(const char* src, char16_t* dst, uint32_t srcLen);

}  // namespace velm
