// <windows.h> as the tools include it: without the min and max macros and the parts of the API
// they never use, and with the macros it makes of names of the platform seam (DeleteFile,
// MoveFile, RegOpenKey, ...) undone, so that the tools call the seam by those names.
#pragma once

#ifndef _WIN32
#error "the Win32 headers are for the Windows build"
#endif

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#undef DeleteFile
#undef MoveFile
#undef GetFreeSpace
#undef GetPrivateProfileString
#undef RegOpenKey
#undef RegQueryValue
#undef RegSetValue
#undef RegCreateKey
#undef RegDeleteValue
#undef RegDeleteTree
