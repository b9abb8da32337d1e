/*
 * Emulates a few Windows file calls over POSIX and std::filesystem, reporting failures through
 * SetLastError with Windows codes mapped from errno. FindFirstFileA reads a whole folder at once
 * into a vector of entries sorted by case-folded name, with "." and ".." placed in front, hands
 * out the first entry, and stores the list in the handle table as a FindObject. FindNextFileA then
 * walks that object's cursor, and FindClose checks that the handle is a search before closing it.
 * Attributes come from an entry's own status; a link is followed only to learn whether it leads to
 * a folder.
 */
#include "win/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "win/errno_error.h"
#include "win/handles.h"

namespace fs = std::filesystem;

namespace win {
namespace {

struct FoundEntry {
  std::string name;
  DWORD attributes;
  std::string order;  // the name in upper case: entries come in name order without case
};

// The entries never change after creation; next is the index of the entry FindNextFileA returns
// next.
class FindObject final : public KernelObject {
 public:
  explicit FindObject(std::vector<FoundEntry> e) : entries(std::move(e)) {}
  const std::vector<FoundEntry> entries;
  size_t next = 1;  // the first entry is handed out by FindFirstFileA
};

// `status` is the entry's own status, not its target's. A broken link leaves ec set and is
// reported as REPARSE_POINT alone. NORMAL is returned only when no other bit is set, so ".profile"
// gives HIDDEN alone and "notes" gives NORMAL.
DWORD attributesOf(const std::string& name, const fs::path& path, fs::file_status status) {
  DWORD attributes = 0;
  if (fs::is_symlink(status)) {
    std::error_code ec;
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (fs::is_directory(fs::status(path, ec))) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (fs::is_directory(status)) {
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  }
  if (name.starts_with(".")) attributes |= FILE_ATTRIBUTE_HIDDEN;
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

// Only ASCII a-z are folded; every other byte, including each byte of a UTF-8 character, is kept,
// so the order does not depend on the locale.
std::string folded(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Every entry of `folder`, or the Windows error that prevents listing it.
DWORD listFolder(const fs::path& folder, std::vector<FoundEntry>& entries) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A missing folder, or a name that is not a folder, is reported as ERROR_PATH_NOT_FOUND; any
  // other failure is mapped from the error's value.
  if (ec)
    return ec.value() == ENOENT || ec.value() == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                         : ErrorFromErrno(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto status = it->symlink_status(ec);
    // A successful increment clears ec, so one skipped entry does not end the listing.
    if (ec) continue;  // gone since the folder was read
    entries.push_back({name, attributesOf(name, it->path(), status), folded(name)});
  }
  // Only an error left by the last increment reaches here, and it fails the whole listing.
  if (ec) return ErrorFromErrno(ec.value());
  std::sort(entries.begin(), entries.end(), [](const FoundEntry& a, const FoundEntry& b) {
    // Names that differ only in case are ordered by their exact bytes, so "b", "a", "A" come out
    // as "A", "a", "b".
    return a.order != b.order ? a.order < b.order : a.name < b.name;
  });
  constexpr DWORD kDots = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN;
  // directory_iterator never yields "." or "..", so both are added here, after sorting, to keep
  // them first. This also means the list is never empty, even for an empty folder.
  entries.insert(entries.begin(), {{".", kDots, "."}, {"..", kDots, ".."}});
  return ERROR_SUCCESS;
}

// Only the attributes and the name are written. A name longer than the buffer keeps its first
// MAX_PATH - 1 bytes and is always NUL-terminated.
void fill(const FoundEntry& entry, WIN32_FIND_DATAA* data) {
  data->dwFileAttributes = entry.attributes;
  size_t length = std::min<size_t>(entry.name.size(), MAX_PATH - 1);
  std::memcpy(data->cFileName, entry.name.data(), length);
  data->cFileName[length] = 0;
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace
}  // namespace win

// Read from KEL_WINDIR and normalised lexically, without resolving links, so "/opt/win/" becomes
// "/opt/win". When `buffer` is null or too small, the size needed including the NUL is returned:
// for "/opt/win" (8 bytes), a size of 8 returns 9, while a size of 9 copies all 9 bytes and
// returns 8. A failure returns FALSE, which is 0.
uint32_t GetWindowsDirectoryA(char* buffer, uint32_t size) {
  const char* value = std::getenv("KEL_WINDIR");
  if (value == nullptr || *value == 0) return win::fail(ERROR_ENVVAR_NOT_FOUND);
  fs::path folder = fs::path(value).lexically_normal();
  if (!folder.is_absolute()) return win::fail(ERROR_BAD_PATHNAME);
  std::string text = folder.string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  // A value that reduces to the root alone is refused.
  if (text == "/") return win::fail(ERROR_BAD_PATHNAME);
  auto length = static_cast<uint32_t>(text.size());
  if (buffer == nullptr || size <= length) return length + 1;
  std::memcpy(buffer, text.c_str(), length + 1);
  return length;
}

HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data) {
  if (pattern == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string text(pattern);
  size_t slash = text.rfind('/');
  std::string mask = slash == std::string::npos ? text : text.substr(slash + 1);
  std::string folder = slash == std::string::npos ? "." : text.substr(0, slash + 1);
  if (mask != "*" && mask != "*.*") {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<win::FoundEntry> entries;
  if (DWORD error = win::listFolder(folder, entries); error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // This is always ".", so the FindObject's cursor starts at 1.
  win::fill(entries.front(), data);
  SetLastError(ERROR_SUCCESS);
  return win::InsertHandle(std::make_shared<win::FindObject>(std::move(entries)));
}

BOOL FindNextFileA(HANDLE search, WIN32_FIND_DATAA* data) {
  auto object = win::LookupHandleAs<win::FindObject>(search);
  if (!object) return win::fail(ERROR_INVALID_HANDLE);
  if (data == nullptr) return win::fail(ERROR_INVALID_PARAMETER);
  // Once the entries are used up, every further call fails the same way.
  if (object->next >= object->entries.size()) return win::fail(ERROR_NO_MORE_FILES);
  win::fill(object->entries[object->next++], data);
  return TRUE;
}

BOOL FindClose(HANDLE search) {
  // A handle of any other kind is refused here and stays open.
  if (!win::LookupHandleAs<win::FindObject>(search)) return win::fail(ERROR_INVALID_HANDLE);
  return CloseHandle(search);
}

BOOL DeleteFileA(LPCSTR fileName) {
  if (fileName == nullptr || *fileName == 0) return win::fail(ERROR_PATH_NOT_FOUND);
  struct stat info {};
  // lstat is used so that a link is deleted itself and never its target; a folder is refused
  // instead of being unlinked.
  if (lstat(fileName, &info) != 0) return win::fail(win::ErrorFromErrno(errno));
  if (S_ISDIR(info.st_mode)) return win::fail(ERROR_ACCESS_DENIED);
  if (unlink(fileName) != 0) return win::fail(win::ErrorFromErrno(errno));
  return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR pathName) {
  if (pathName == nullptr || *pathName == 0) return win::fail(ERROR_PATH_NOT_FOUND);
  std::string path(pathName);
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return win::fail(win::ErrorFromErrno(errno));
  if (!S_ISDIR(info.st_mode)) return win::fail(ERROR_DIRECTORY);
  if (rmdir(path.c_str()) != 0) return win::fail(win::ErrorFromErrno(errno));
  return TRUE;
}

DWORD GetFileAttributesA(LPCSTR fileName) {
  if (fileName == nullptr || *fileName == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::error_code ec;
  fs::path path(fileName);
  auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) {
    SetLastError(ec ? win::ErrorFromErrno(ec.value()) : ERROR_FILE_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  // The hidden bit comes from the last component of the name as it was given.
  return win::attributesOf(path.filename().string(), path, status);
}
