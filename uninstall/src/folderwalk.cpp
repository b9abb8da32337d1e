#include "folderwalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "sharedutils.h"

namespace fs = std::filesystem;

namespace uninstall {
namespace {

// O_NOFOLLOW with O_DIRECTORY refuses a link as well as a file; O_PATH
// needs no right to read the folder and acts on nothing.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A folder a walk lists: read, but entered as any folder on the way.
constexpr int kWalkFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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
win::Descriptor openFromRoot(const std::vector<std::string>& components) {
  win::Descriptor folder(open("/", kFolderFlags));
  for (const std::string& name : components) {
    if (!folder.valid()) break;
    folder = win::Descriptor(openat(folder.get(), name.c_str(), kFolderFlags));
  }
  return folder;
}

// An absolute path that does not climb. A NUL byte would cut the path the
// system sees short of the one checked here.
bool usableLoggedPath(std::string_view path) {
  return path.starts_with('/') && path.find('\0') == std::string_view::npos && !ClimbsOut(path);
}

struct Identity {
  dev_t device;
  ino_t inode;
  bool operator==(const Identity&) const = default;
};

Identity identityOf(const struct stat& status) { return {status.st_dev, status.st_ino}; }

// The folders no walk may start from: the root, and the Windows folder with
// its ancestors. Nothing when the Windows folder cannot be resolved.
std::optional<std::vector<Identity>> guardedFolders(const std::string& windir) {
  fs::path folder = "/";
  if (!windir.empty()) {
    auto canonical = CanonicalFolder(windir);
    if (!canonical) return std::nullopt;
    folder = fs::path(*canonical).parent_path();  // without its trailing "/"
  }
  std::vector<Identity> guarded;
  for (;; folder = folder.parent_path()) {
    struct stat status {};
    if (stat(folder.c_str(), &status) == 0) guarded.push_back(identityOf(status));
    if (folder == folder.root_path()) return guarded;
  }
}

bool isGuarded(const win::Descriptor& folder, const std::string& windir) {
  struct stat status {};
  auto guarded = guardedFolders(windir);
  return !guarded || fstat(folder.get(), &status) != 0 ||
         std::ranges::find(*guarded, identityOf(status)) != guarded->end();
}

struct Entry {
  std::string name;
  bool folder;  // a link is no folder
};

bool isFolder(const win::Descriptor& folder, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  // Some file systems leave the type to be asked for.
  struct stat status {};
  return fstatat(folder.get(), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(status.st_mode);
}

// The entries of the open folder but "." and "..". The listing has a
// descriptor of its own, so the folder's stays free for the walk.
std::vector<Entry> entriesOf(const win::Descriptor& folder) {
  std::vector<Entry> entries;
  const int listing = openat(folder.get(), ".", kWalkFlags);
  DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) close(listing);
    return entries;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      entries.push_back({std::string(name), isFolder(folder, *entry)});
  }
  closedir(dir);
  return entries;
}

void removeTree(const win::Descriptor& folder, const std::string& path, bool deleteFiles,
                const TKeptPaths& kept) {
  for (const Entry& entry : entriesOf(folder)) {
    const char* name = entry.name.c_str();
    if (!entry.folder) {
      // Without AT_REMOVEDIR, unlinkat never removes a folder.
      if (deleteFiles && !kept.Holds(path + entry.name)) unlinkat(folder.get(), name, 0);
      continue;
    }
    // A hidden folder, as the platform's file search has it, is a name
    // beginning with ".": it holds what its owner keeps out of sight.
    const std::string subPath = path + entry.name + "/";
    if (entry.name.starts_with('.') || kept.Holds(subPath)) continue;
    win::Descriptor sub(openat(folder.get(), name, kWalkFlags));
    if (!sub.valid()) continue;
    removeTree(sub, subPath, deleteFiles, kept);
    unlinkat(folder.get(), name, AT_REMOVEDIR);
  }
}

}  // namespace

bool ClimbsOut(std::string_view path) { return std::ranges::count(componentsOf(path), "..") > 0; }

bool DeleteLoggedFile(const std::string& path) {
  if (!usableLoggedPath(path)) return false;
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  // A path that ends in "/" or "/." names a folder.
  if (name.empty() || name == ".") return false;
  win::Descriptor folder = openFromRoot(componentsOf(std::string_view(path).substr(0, slash)));
  // Without AT_REMOVEDIR, unlinkat never removes a folder.
  return folder.valid() && unlinkat(folder.get(), name.c_str(), 0) == 0;
}

std::optional<TWalkFolder> OpenWalkFolder(const std::string& folder, const std::string& windir) {
  if (!usableLoggedPath(folder)) return std::nullopt;
  std::vector<std::string> components = componentsOf(folder);
  if (components.empty() || components.back().starts_with('.')) return std::nullopt;
  TWalkFolder walk{win::Descriptor(), components.back(), win::Descriptor(), "/"};
  components.pop_back();
  walk.parent = openFromRoot(components);
  if (!walk.parent.valid()) return std::nullopt;
  walk.folder = win::Descriptor(openat(walk.parent.get(), walk.name.c_str(), kWalkFlags));
  if (!walk.folder.valid() || isGuarded(walk.folder, windir)) return std::nullopt;
  components.push_back(walk.name);
  for (const std::string& name : components) walk.path += name + "/";
  return walk;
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

void TKeptPaths::Add(const std::string& path) { keys_.insert(keyOf(path)); }

bool TKeptPaths::Holds(const std::string& path) const {
  return !keys_.empty() && keys_.contains(keyOf(path));
}

std::string TKeptPaths::keyOf(const std::string& path) const {
  if (!path.starts_with('/')) return UpperCase(path);
  const size_t slash = path.rfind('/');
  const std::string folder = path.substr(0, slash + 1);
  auto [at, added] = canonical_.try_emplace(folder);
  if (added) at->second = CanonicalFolder(folder).value_or(folder);
  return UpperCase(at->second + path.substr(slash + 1));
}

void RemoveDirTree(const TWalkFolder& start, bool deleteFiles, const TKeptPaths& kept) {
  if (kept.Holds(start.path)) return;
  removeTree(start.folder, start.path, deleteFiles, kept);
  unlinkat(start.parent.get(), start.name.c_str(), AT_REMOVEDIR);
}

}  // namespace uninstall
