// The registry, read from the file named by KEL_REGISTRY (the Windows
// registry export format: "[HKEY_LOCAL_MACHINE\...]" key lines, then
// "Name"="text" and "Name"=dword:0000000a values). Names compare without
// regard to case. An unset variable or an absent file is an empty registry.
// Every opened key sees the file as it is at each query.
#pragma once
#include "win/base.h"

struct HKEY__;
using HKEY = HKEY__*;
using REGSAM = DWORD;

inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_DWORD = 4;

// ERROR_FILE_NOT_FOUND for a key that does not exist; opening never creates.
KEL_PLATFORM_API LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM samDesired,
                                    HKEY* result);
// A REG_SZ value comes as UTF-16 with its terminating NUL. With data null
// only the size is reported; ERROR_MORE_DATA when *dataSize is too small.
KEL_PLATFORM_API LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type,
                                       BYTE* data, DWORD* dataSize);
KEL_PLATFORM_API LONG RegCloseKey(HKEY key);
