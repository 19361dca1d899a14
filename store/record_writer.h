// The audit record writer: one record line, URL-decoded, converted to UTF-16LE and appended to
// the audit log file. The line's format is store/record_format.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velm {

constexpr size_t LOG_BUFFER_SIZE = 10240;

// The decoded line of the record being written and its UTF-16 form; guarded by g_LogWriteLock.
extern char g_LogBuffer[LOG_BUFFER_SIZE];
extern char16_t g_LogBufferW[LOG_BUFFER_SIZE];

void WriteLogRecord(const char* pszCategory, int32_t nUid, int32_t nType, const char* pszText);

// Closes the audit log file where a record left it open for the next one (see WriteLogRecord).
// Called with g_LogWriteLock held, before the file is moved or deleted by this process and when
// the module unloads.
void CloseKeptAuditLog();

// Decodes "+" and "%hh" in place; returns s (nullptr for nullptr).
char* UrlDecodeInPlace(char* s);

// Converts src (srcLen bytes, its string length) from the ANSI code page into dst, terminator
// included. 1 when converted, 0 when dst (srcLen + 1 units) would not hold it.
int AnsiToUtf16(const char* src, char16_t* dst, uint32_t srcLen);

}  // namespace velm
