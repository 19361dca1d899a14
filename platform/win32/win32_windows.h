// <windows.h> as this project includes it: without the min and max macros and the parts of the
// API it never uses, and with the macros windows.h makes of names of the platform seam
// (DeleteFile, MoveFile, RegOpenKey, ...) undone, so that the backend's overrides and the tools'
// calls keep the seam's names.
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
