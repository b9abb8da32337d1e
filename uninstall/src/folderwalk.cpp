#include "folderwalk.h"

#include <filesystem>
#include <functional>
#include <system_error>

#include "win/files.h"

namespace fs = std::filesystem;

namespace uninstall {
namespace {

bool isFolder(const WIN32_FIND_DATAA& entry) {
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool isDots(const std::string& name) { return name == "." || name == ".."; }

// Calls `visit` for every entry of `folder`; a folder that cannot be read has none.
void forEachEntry(const std::string& folder,
                  const std::function<void(const WIN32_FIND_DATAA&)>& visit) {
  WIN32_FIND_DATAA entry{};
  HANDLE search = FindFirstFileA((folder + "*.*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  do visit(entry);
  while (FindNextFileA(search, &entry));
  FindClose(search);
}

}  // namespace

std::string IncludeTrailingPathDelimiter(std::string folder) {
  if (!folder.ends_with('/')) folder.push_back('/');
  return folder;
}

std::optional<std::string> CanonicalFolder(const std::string& folder) {
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(folder, ec).lexically_normal();
  if (ec || canonical.empty()) return std::nullopt;
  return IncludeTrailingPathDelimiter(canonical.string());
}

std::optional<std::string> WalkableFolder(const std::string& folder, const std::string& windir) {
  if (!fs::path(folder).is_absolute()) return std::nullopt;
  auto canonical = CanonicalFolder(folder);
  if (!canonical || *canonical == "/") return std::nullopt;
  if (!windir.empty()) {
    auto guarded = CanonicalFolder(windir);
    if (!guarded) return std::nullopt;
    for (fs::path ancestor = fs::path(*guarded).parent_path(); ancestor != ancestor.root_path();
         ancestor = ancestor.parent_path())
      if (*canonical == IncludeTrailingPathDelimiter(ancestor.string())) return std::nullopt;
  }
  return canonical;
}

void DeleteFilesIn(const std::string& folder) {
  forEachEntry(folder, [&](const WIN32_FIND_DATAA& entry) {
    if (!isFolder(entry)) DeleteFileA((folder + entry.cFileName).c_str());
  });
}

void RemoveDirTree(const std::string& folder, bool deleteFiles) {
  if (deleteFiles) DeleteFilesIn(folder);
  forEachEntry(folder, [&](const WIN32_FIND_DATAA& entry) {
    constexpr DWORD kSkipped = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if (isFolder(entry) && (entry.dwFileAttributes & kSkipped) == 0 && entry.cFileName[0] != '.')
      RemoveDirTree(folder + entry.cFileName + "/", deleteFiles);
  });
  RemoveDirectoryA(folder.c_str());
}

void DeleteTree(const std::string& folder) {
  forEachEntry(folder, [&](const WIN32_FIND_DATAA& entry) {
    std::string name = entry.cFileName;
    if (isDots(name)) return;
    if (isFolder(entry))
      DeleteTree(folder + name + "/");
    else
      DeleteFileA((folder + name).c_str());
  });
  RemoveDirectoryA(folder.c_str());
}

}  // namespace uninstall
