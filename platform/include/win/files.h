// The Windows folder, file search and file deletion, over std::filesystem,
// and reading a whole file.
//
// The Windows folder is the folder named by KEL_WINDIR. Unset or empty, it
// does not exist: GetWindowsDirectoryA fails with ERROR_ENVVAR_NOT_FOUND and
// never falls back to "/". A relative path or the root itself is refused
// (ERROR_BAD_PATHNAME), since the Windows folder is neither.
//
// Links are entries of their own here, as reparse points are on Windows:
// a search reports a symbolic link with FILE_ATTRIBUTE_REPARSE_POINT (and
// FILE_ATTRIBUTE_DIRECTORY when it leads to a folder), DeleteFileA removes the
// link and never what it leads to, and RemoveDirectoryA never removes one.
// Names beginning with "." are hidden.
#pragma once
#include <cstddef>
#include <string>

#include "win/base.h"
#include "win/handles.h"  // FILE_ATTRIBUTE_NORMAL

inline constexpr DWORD MAX_PATH = 260;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// The fields of a search result that this system reads.
struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  char cFileName[MAX_PATH];
};

// The Windows folder without a trailing delimiter. Returns its length; when
// `size` cannot hold it and its NUL, the size needed (NUL included) and the
// buffer is left alone; 0 on failure, with the reason in the last error.
KEL_PLATFORM_API uint32_t GetWindowsDirectoryA(char* buffer, uint32_t size);

// `pattern` is a folder, "/", and the mask "*" or "*.*": every entry of the
// folder, "." and ".." first, then the others in name order without regard
// to case. The folder is read when the search starts. Other masks fail with
// ERROR_INVALID_PARAMETER; a missing folder with ERROR_PATH_NOT_FOUND.
KEL_PLATFORM_API HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data);
// FALSE with ERROR_NO_MORE_FILES after the last entry.
KEL_PLATFORM_API BOOL FindNextFileA(HANDLE search, WIN32_FIND_DATAA* data);
KEL_PLATFORM_API BOOL FindClose(HANDLE search);

// Any entry but a folder (ERROR_ACCESS_DENIED for a folder).
KEL_PLATFORM_API BOOL DeleteFileA(LPCSTR fileName);
// An empty folder (ERROR_DIR_NOT_EMPTY otherwise; ERROR_DIRECTORY for a link
// or a file).
KEL_PLATFORM_API BOOL RemoveDirectoryA(LPCSTR pathName);
KEL_PLATFORM_API DWORD GetFileAttributesA(LPCSTR fileName);

namespace win {
// A whole file read for its text (opened read-only, others may share it):
// 0; 2 when it does not exist or is not a regular file (a folder, a device
// or a pipe would give no end of data, or none at all); 5 when it is larger
// than `maxSize` or cannot be read.
KEL_PLATFORM_API DWORD ReadRegularFile(const char* name, size_t maxSize, std::string& text);
}  // namespace win
