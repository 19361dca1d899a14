// The Win32 headers as the backend uses them. windows.h turns several names of the platform seam
// (DeleteFile, MoveFile, RegOpenKey, ...) into macros; they are undone here so that the backend's
// overrides keep the seam's names.
#pragma once

#ifndef _WIN32
#error "platform/win32 is the Windows backend"
#endif

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h must come first.
//
// WinInet and CRYPT32 are loaded on first use (win32_libraries.cpp), which defines the functions
// the backend calls from them: they are declared as the module's own here, not as DLL imports.
#define DPAPI_IMP
#include <dpapi.h>
#include <wincrypt.h>
#pragma push_macro("DECLSPEC_IMPORT")
#undef DECLSPEC_IMPORT
#define DECLSPEC_IMPORT
#include <wininet.h>
#pragma pop_macro("DECLSPEC_IMPORT")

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
