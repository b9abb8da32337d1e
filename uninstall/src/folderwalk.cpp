#include "folderwalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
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
// Links followed in a row at most, as the system's own bound.
constexpr int kLinkHops = 40;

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

bool isFolder(int folder, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  // Some file systems leave the type to be asked for.
  struct stat status {};
  return fstatat(folder, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(status.st_mode);
}

struct CloseDir {
  void operator()(DIR* dir) const { closedir(dir); }
};
using FolderStream = std::unique_ptr<DIR, CloseDir>;

// A folder opened for a walk, read through its own descriptor.
FolderStream streamOf(win::Descriptor folder) {
  FolderStream stream(folder.valid() ? fdopendir(folder.get()) : nullptr);
  if (stream) folder.release();
  return stream;
}

// The entries of a folder just opened, but "." and "..".
std::vector<Entry> entriesOf(DIR* dir) {
  std::vector<Entry> entries;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      entries.push_back({std::string(name), isFolder(dirfd(dir), *entry)});
  }
  return entries;
}

constexpr const char* kNoMount = "the mount it lies on cannot be told (statx)";
constexpr const char* kNoDescriptor = "no file descriptor was left to open it";
constexpr const char* kMoved = "it was moved while the walk ran, which ended there";

// The walk of RemoveDirTree, without recursion: a level for each folder
// from the start down to the one it works in, each with what is left of
// its listing. Only the deepest levels hold their folders open; a level
// above them that the walk goes back to is opened again by ".." from the
// one below, and must be the folder it was.
class TreeWalk {
 public:
  TreeWalk(const TWalkFolder& start, bool deleteFiles, std::vector<TWalkLeft>& left)
      : start_(start), deleteFiles_(deleteFiles), left_(left) {}

  void Run(TKeptPaths::TPlace kept) {
    mount_ = MountOf(start_.folder.get(), "");
    if (!mount_) return report({}, kNoMount);
    enter(openFolder(start_.folder.get(), "."), start_.name, kept);
    while (!levels_.empty()) step();
    if (finished_) unlinkat(start_.parent.get(), start_.name.c_str(), AT_REMOVEDIR);
  }

 private:
  struct Level {
    FolderStream folder;  // not held above the deepest levels
    Identity identity;
    std::string name;
    std::vector<Entry> entries;
    size_t next = 0;
    TKeptPaths::TPlace kept;
  };
  // Folders held open at most, the deepest of the walk.
  static constexpr size_t kHeldFolders = 32;

  void step() {
    Level& level = levels_.back();
    if (level.next == level.entries.size()) return leave();
    const Entry entry = level.entries[level.next++];
    const TKeptPaths::TPlace kept = level.kept.Below(entry.name);
    if (kept.Kept()) return;
    const int folder = dirfd(level.folder.get());
    if (!entry.folder) {
      // Without AT_REMOVEDIR, unlinkat never removes a folder.
      if (deleteFiles_) unlinkat(folder, entry.name.c_str(), 0);
      return;
    }
    // A hidden folder, as the platform's file search has it, is a name
    // beginning with ".": it holds what its owner keeps out of sight.
    if (entry.name.starts_with('.')) return;
    win::Descriptor sub = openFolder(folder, entry.name.c_str());
    if (!sub.valid()) return;
    if (MountOf(sub.get(), "") != mount_) return report(entry.name, kMountPointLeft);
    enter(std::move(sub), entry.name, kept);
  }

  // Opens a folder, letting go of the highest folders the walk holds
  // while descriptors run short; names it as left when none is to be had.
  win::Descriptor openFolder(int folder, const char* name) {
    for (;;) {
      win::Descriptor opened(openat(folder, name, kWalkFlags));
      if (opened.valid() || (errno != EMFILE && errno != ENFILE)) return opened;
      if (!letGo()) {
        report(name, kNoDescriptor);
        return opened;
      }
    }
  }

  void enter(win::Descriptor folder, std::string name, TKeptPaths::TPlace kept) {
    struct stat status {};
    if (!folder.valid() || fstat(folder.get(), &status) != 0) return;
    FolderStream stream = streamOf(std::move(folder));
    if (!stream) return;
    std::vector<Entry> entries = entriesOf(stream.get());
    levels_.push_back({std::move(stream), identityOf(status), std::move(name), std::move(entries), 0,
                       kept});
    while (levels_.size() - firstHeld_ > kHeldFolders) letGo();
  }

  // Done with the deepest folder: removed when empty, from the folder
  // above, which is opened again when it was let go.
  void leave() {
    Level done = std::move(levels_.back());
    levels_.pop_back();
    if (levels_.empty()) {
      finished_ = true;
      return;
    }
    if (firstHeld_ == levels_.size() && !takeBack(dirfd(done.folder.get()))) {
      levels_.clear();
      return;
    }
    unlinkat(dirfd(levels_.back().folder.get()), done.name.c_str(), AT_REMOVEDIR);
  }

  // Closes the highest folder held, never the deepest.
  bool letGo() {
    if (levels_.size() - firstHeld_ < 2) return false;
    levels_[firstHeld_++].folder.reset();
    return true;
  }

  // Opens the deepest level's folder again, as the ".." of the folder below
  // it: the same folder, unless it was moved. The walk ends where it is not.
  bool takeBack(int below) {
    Level& level = levels_.back();
    win::Descriptor above = openFolder(below, "..");
    if (!above.valid()) return false;
    struct stat status {};
    if (fstat(above.get(), &status) != 0 || identityOf(status) != level.identity) {
      report({}, kMoved);
      return false;
    }
    level.folder = streamOf(std::move(above));
    if (!level.folder) return false;
    --firstHeld_;
    return true;
  }

  // Names `name` in the deepest folder (the folder itself when empty) as left.
  void report(const std::string& name, const char* why) {
    std::string path = start_.path;
    for (size_t i = 1; i < levels_.size(); ++i) path += levels_[i].name + "/";
    if (!name.empty() && name != "." && name != "..") path += name + "/";
    left_.push_back({std::move(path), why});
  }

  const TWalkFolder& start_;
  const bool deleteFiles_;
  std::vector<TWalkLeft>& left_;
  std::optional<uint64_t> mount_;
  std::vector<Level> levels_;
  size_t firstHeld_ = 0;  // the levels above it hold no folder
  bool finished_ = false;
};

// True when `folder` is `guard` or lies in it: `folder` and the folders
// above it, by "..", up to the root. True as well when that cannot be told.
bool liesIn(const win::Descriptor& folder, const Identity& guard) {
  win::Descriptor at(openat(folder.get(), ".", kFolderFlags));
  for (;;) {
    struct stat status {}, above {};
    if (!at.valid() || fstat(at.get(), &status) != 0) return true;
    if (identityOf(status) == guard) return true;
    win::Descriptor up(openat(at.get(), "..", kFolderFlags));
    if (!up.valid() || fstat(up.get(), &above) != 0) return true;
    if (identityOf(above) == identityOf(status)) return false;  // the root
    at = std::move(up);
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

void TKeptPaths::Add(const std::string& path) {
  if (!path.starts_with('/')) {
    relative_.insert(UpperCase(path));
    return;
  }
  keep(path);
  // Follows the links one at a time, as far as the system would.
  std::string at = path;
  for (int hop = 0; hop < kLinkHops && !at.ends_with('/'); ++hop) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(at, ec);
    if (ec) return;
    at = (fs::path(at).parent_path() / target).string();
    keep(at);
  }
}

bool TKeptPaths::Holds(const std::string& path) const {
  if (!path.starts_with('/')) return relative_.contains(UpperCase(path));
  const TNode* node = &root_;
  for (const std::string& name : keyOf(path)) {
    auto below = node->below.find(name);
    if (below == node->below.end()) return false;
    node = below->second.get();
  }
  return node->kept;
}

TKeptPaths::TPlace TKeptPaths::PlaceOf(const std::string& folder) const {
  TPlace place(&root_);
  for (const std::string& name : componentsOf(folder)) {
    if (place.Kept()) break;
    place = place.Below(name);
  }
  return place;
}

TKeptPaths::TPlace TKeptPaths::TPlace::Below(std::string_view name) const {
  if (node_ == nullptr || node_->below.empty()) return {};
  auto below = node_->below.find(UpperCase(name));
  return TPlace(below == node_->below.end() ? nullptr : below->second.get());
}

void TKeptPaths::keep(const std::string& path) {
  TNode* node = &root_;
  for (std::string& name : keyOf(path)) {
    std::unique_ptr<TNode>& below = node->below[std::move(name)];
    if (!below) below = std::make_unique<TNode>();
    node = below.get();
  }
  node->kept = true;
}

std::vector<std::string> TKeptPaths::keyOf(const std::string& path) const {
  const size_t slash = path.rfind('/');
  const std::string folder = path.substr(0, slash + 1);
  auto [at, added] = canonical_.try_emplace(folder);
  if (added) at->second = CanonicalFolder(folder).value_or(folder);
  std::vector<std::string> names = componentsOf(at->second);
  if (slash + 1 < path.size()) names.push_back(path.substr(slash + 1));
  for (std::string& name : names) name = UpperCase(name);
  return names;
}

std::optional<TWalkFolder> OpenRecordFolder(const std::string& folder, const std::string& windir) {
  if (std::ranges::any_of(componentsOf(folder),
                          [](const std::string& name) { return name.starts_with('.'); }))
    return std::nullopt;
  struct stat windows {};
  if (windir.empty() || stat(windir.c_str(), &windows) != 0) return std::nullopt;
  auto walk = OpenWalkFolder(folder, windir);
  if (!walk || liesIn(walk->folder, identityOf(windows))) return std::nullopt;
  return walk;
}

std::optional<uint64_t> MountOf(int folder, const char* name) {
  struct statx status {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == 0 ? AT_EMPTY_PATH : 0);
  if (statx(folder, name, flags, STATX_MNT_ID, &status) != 0 ||
      (status.stx_mask & STATX_MNT_ID) == 0)
    return std::nullopt;
  return status.stx_mnt_id;
}

std::vector<TWalkLeft> RemoveDirTree(const TWalkFolder& start, bool deleteFiles,
                                     const TKeptPaths& kept, std::string_view who) {
  std::vector<TWalkLeft> left;
  const TKeptPaths::TPlace place = kept.PlaceOf(start.path);
  if (!place.Kept()) TreeWalk(start, deleteFiles, left).Run(place);
  ReportLeft(who, left);
  return left;
}

void ReportLeft(std::string_view who, const std::vector<TWalkLeft>& left) {
  for (const TWalkLeft& folder : left)
    std::fprintf(stderr, "%s: left \"%s\": %s.\n", PrintableText(who).c_str(),
                 PrintableText(folder.path).c_str(), folder.why.c_str());
}

}  // namespace uninstall
