// Loading libraries by their Windows file name. "Name.dll" maps to
// "libname.so.1" (lower case, the major version the system's libraries carry)
// or, for a module without a version, "libname.so"; looked up in this
// library's own folder and then in the program's folder, never in the current
// directory or the search path.
#pragma once
#include <array>
#include <string>

#include "win/base.h"

namespace win {
// The Linux file names a Windows library name stands for, in the order they
// are tried: the versioned file a library is loaded by, which an install
// without the development links holds too ("Kelbus.dll" -> "libkelbus.so.1"),
// then the one file of a module that has no version ("WinUSB.dll" ->
// "libwinusb.so").
KEL_PLATFORM_API std::array<std::string, 2> LibraryFileNames(const std::string& windowsName);
}  // namespace win

KEL_PLATFORM_API HMODULE LoadLibraryA(LPCSTR fileName);
KEL_PLATFORM_API HMODULE LoadLibraryW(LPCWSTR fileName);
KEL_PLATFORM_API FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
KEL_PLATFORM_API BOOL FreeLibrary(HMODULE module);
