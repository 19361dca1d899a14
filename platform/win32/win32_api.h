// The Win32 headers as the backend uses them: windows.h as the project includes it, and the
// parts of CRYPT32 and WinInet the backend calls.
#pragma once

#include "platform/win32/win32_windows.h"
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
