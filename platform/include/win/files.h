// The Windows folder, file search and file deletion, over std::filesystem,
// the one reader of files named from outside, and the writer of the files a
// caller names for saving.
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
#include <string_view>

#include "win/base.h"
#include "win/descriptor.h"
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
// Every file named by a caller, a list, a log or the registry is read here.
// Only a regular file is read: a folder, a device, a pipe or a socket could
// block the open, give no end of data, or act on being opened, so it is
// refused as a missing file is, and nothing is read from it, nor is it
// opened for reading. The name is resolved once: what is checked is what is
// read, whatever is put at the name meanwhile. The file is opened without
// blocking, read up to a cap its caller sets for its kind, and closed on
// every path. `bytes` holds what was read, or nothing on a failure.
//
// 0; ERROR_FILE_NOT_FOUND when the file does not exist or is not a regular
// file; the error of a failed look-up or open otherwise (ERROR_PATH_NOT_FOUND
// when a file stands where the path needs a folder, ERROR_ACCESS_DENIED
// without permission, ...); ERROR_ACCESS_DENIED when a read fails.

// The whole file. A file of more than `maxSize` bytes is refused with
// ERROR_ACCESS_DENIED, unread when its size tells, else after reading at
// most one byte past the cap.
KEL_PLATFORM_API DWORD ReadRegularFile(const char* name, size_t maxSize, std::string& bytes);
// The file's first `size` bytes, or all of it when it is shorter: a longer
// file is no error, and what lies past them is never read.
KEL_PLATFORM_API DWORD ReadRegularFileHead(const char* name, size_t size, std::string& bytes);

// A file a caller names for saving: created, or emptied, for writing, then
// appended to. Every file written on an outside say-so is opened as this
// one: without blocking, and only when it is a regular file or nothing
// stands at its name yet (it is then created). A name that is a link is
// written through to the file the link leads to, which the link keeps
// naming, as an editor does. A folder, a pipe, a device or a socket is no
// place to save to: it is refused as a missing folder is, unopened and
// unwritten. The file is closed when its owner goes.
class KEL_PLATFORM_API OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // 0; ERROR_FILE_NOT_FOUND for what is no regular file, and for a name in
  // a folder that does not exist; the error of a failed look-up or open
  // otherwise (ERROR_PATH_NOT_FOUND when a file stands where the path needs
  // a folder, ERROR_ACCESS_DENIED without permission, ...).
  DWORD Create(const char* name);
  bool IsOpen() const { return file_.valid(); }
  // 0 once every byte is in; ERROR_HANDLE_EOF when the file stops taking
  // bytes before that; the error of a failed write otherwise.
  DWORD Append(std::string_view bytes) const;

 private:
  Descriptor file_;
};
}  // namespace win
