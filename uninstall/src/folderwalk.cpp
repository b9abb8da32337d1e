#include "folderwalk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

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

// A folder held open by descriptor, so the next component is looked up in
// that very folder and not by a path that may have changed meanwhile.
class FolderFd {
 public:
  explicit FolderFd(int fd) : fd_(fd) {}
  FolderFd(FolderFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderFd& operator=(FolderFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~FolderFd() {
    if (fd_ >= 0) close(fd_);
  }
  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_;
};

// O_NOFOLLOW with O_DIRECTORY refuses a link as well as a file; O_PATH
// needs no right to read the folder and acts on nothing.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The components of `path`, leaving out empty and "." ones.
std::vector<std::string> componentsOf(std::string_view path) {
  std::vector<std::string> components;
  for (size_t at = 0; at <= path.size();) {
    size_t end = std::min(path.find('/', at), path.size());
    std::string_view name = path.substr(at, end - at);
    if (!name.empty() && name != ".") components.emplace_back(name);
    at = end + 1;
  }
  return components;
}

// The folder `components` lead to from the root, each entered without
// following a link; not open when one is a link, no folder or missing.
FolderFd openFromRoot(const std::vector<std::string>& components) {
  FolderFd folder(open("/", kFolderFlags));
  for (const std::string& name : components) {
    if (!folder.IsOpen()) break;
    folder = FolderFd(openat(folder.Get(), name.c_str(), kFolderFlags));
  }
  return folder;
}

// An absolute path that does not climb. A NUL byte would cut the path the
// system sees short of the one checked here.
bool usableLoggedPath(std::string_view path) {
  return path.starts_with('/') && path.find('\0') == std::string_view::npos && !ClimbsOut(path);
}

}  // namespace

bool ClimbsOut(std::string_view path) {
  return std::ranges::count(componentsOf(path), "..") > 0;
}

bool DeleteLoggedFile(const std::string& path) {
  if (!usableLoggedPath(path)) return false;
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  // A path that ends in "/" or "/." names a folder.
  if (name.empty() || name == ".") return false;
  FolderFd folder = openFromRoot(componentsOf(std::string_view(path).substr(0, slash)));
  // Without AT_REMOVEDIR, unlinkat never removes a folder.
  return folder.IsOpen() && unlinkat(folder.Get(), name.c_str(), 0) == 0;
}

std::optional<std::string> LoggedFolder(const std::string& folder, const std::string& windir) {
  if (!usableLoggedPath(folder) || !openFromRoot(componentsOf(folder)).IsOpen())
    return std::nullopt;
  return WalkableFolder(folder, windir);
}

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
