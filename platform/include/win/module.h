// Loading libraries by their Windows file name. "Name.dll" maps to
// "libname.so" (lower case), looked up in this library's own folder and then
// in the program's folder, never in the current directory or the search path.
#pragma once
#include <string>

#include "win/base.h"

namespace win {
// The Linux file name for a Windows library name ("WinUSB.dll" -> "libwinusb.so").
KEL_PLATFORM_API std::string LibraryFileName(const std::string& windowsName);
}  // namespace win

KEL_PLATFORM_API HMODULE LoadLibraryA(LPCSTR fileName);
KEL_PLATFORM_API HMODULE LoadLibraryW(LPCWSTR fileName);
KEL_PLATFORM_API FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
KEL_PLATFORM_API BOOL FreeLibrary(HMODULE module);
