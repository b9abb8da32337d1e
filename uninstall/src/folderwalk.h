// Walks over folders for package removal and the driver sweep.
//
// A walk holds every folder it works in by descriptor, from the check of
// the folder it starts in down to its last delete: each name is looked up
// in the folder already open, and a folder is entered without following a
// link. So a walk never leaves the folder it started in, even when another
// process swaps a folder for a link while it runs. A link counts as a file:
// deleting it removes the link, never what it leads to.
//
// No walk starts in or enters a hidden folder (a name beginning with "."),
// and none deletes, enters or removes what packages that stay own. A walk
// stays on the mount it started on: a mount point in its tree is neither
// entered nor removed. Its cost grows with the entries of the tree, whatever
// its depth: it holds the folders above it open only up to a bound, and
// opens again by ".." one it let go, checked to be the same folder. What it
// cannot reach (a mount point, a folder it has no descriptor left to open,
// a folder moved while it ran) it names, in its result and on standard
// error.
//
// Folders handed in and out carry a trailing "/".
//
// Paths an install log or a driver record names are taken more strictly
// still: one that climbs with ".." is refused, and one is followed from the
// root a folder at a time without following a link on the way.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "win/descriptor.h"

namespace uninstall {

// `folder` with its links and dot segments resolved, with a trailing "/";
// nothing when it is empty or cannot be resolved. Only what exists is
// resolved; the rest is taken as written.
std::optional<std::string> CanonicalFolder(const std::string& folder);

// The folder a tree walk may start from: `folder` made canonical, with a
// trailing "/". Nothing when it is empty or relative, cannot be resolved, or
// is a root, the Windows folder `windir` or one of its ancestors (with
// `windir` empty, only the root is refused).
std::optional<std::string> WalkableFolder(const std::string& folder, const std::string& windir);

// True when `path` has a ".." component.
bool ClimbsOut(std::string_view path);

// Deletes a file by its absolute path, entering the folders on the way from
// the root one at a time: a path with a ".." component or a NUL byte, a link
// or a missing folder on the way leaves it in place. The last component goes
// as a link when it is one, and never when it is a folder. False when
// nothing was deleted.
bool DeleteLoggedFile(const std::string& path);

// `folder` with a trailing "/".
std::string IncludeTrailingPathDelimiter(std::string folder);

// A folder a walk may start from, held open since it was checked.
struct TWalkFolder {
  win::Descriptor parent;  // the folder that holds it, so it can be removed
  std::string name;
  win::Descriptor folder;
  std::string path;  // with no link, no dot segment and a trailing "/"
};

// Opens `folder`, as written, for a walk: nothing when it is not absolute,
// holds a NUL byte or a ".." component, is the root or hidden itself, is
// missing or no folder, or when it or any folder on its way from the root
// is a link; and nothing when the folder opened is the root, the Windows
// folder `windir` or one of its ancestors (with `windir` empty, only the
// root is refused; with a `windir` that cannot be resolved, everything).
std::optional<TWalkFolder> OpenWalkFolder(const std::string& folder, const std::string& windir);

// Opens the folder of a driver record for a walk: as OpenWalkFolder, and
// nothing as well when any folder on its way is hidden, or when it is the
// Windows folder or lies in it, whatever way leads there (or when `windir`
// is empty or missing).
std::optional<TWalkFolder> OpenRecordFolder(const std::string& folder, const std::string& windir);

// The mount that `name` in `folder` lies on (or `folder` itself, when
// `name` is empty), a link taken as itself: its id, or nothing when it
// cannot be told.
std::optional<uint64_t> MountOf(int folder, const char* name);

// The files and folders that packages that stay own, gathered once for a
// run. Paths compare without regard to case (as the logs name files), with
// their folder part made canonical (CanonicalFolder), so that any spelling
// of a path matches the one a walk reaches. They are held as a tree of
// names, so that a walk carries its place in it down from folder to folder
// and makes no path canonical again.
class TKeptPaths {
 public:
  struct TNode {
    bool kept = false;
    std::unordered_map<std::string, std::unique_ptr<TNode>> below;  // by upper-case name
  };

  // Where a walk stands among the kept paths.
  class TPlace {
   public:
    TPlace() = default;
    // This path is kept, or a folder that holds it is.
    bool Kept() const { return node_ != nullptr && node_->kept; }
    TPlace Below(std::string_view name) const;

   private:
    friend class TKeptPaths;
    explicit TPlace(const TNode* node) : node_(node) {}
    const TNode* node_ = nullptr;  // none: nothing is kept here or below
  };

  // A file by its path, or a folder with its trailing "/". A file that is a
  // link keeps what it leads to as well, and each link on the way there.
  void Add(const std::string& path);
  bool Holds(const std::string& path) const;
  // The place of `folder`, a path with no link and no dot segment.
  TPlace PlaceOf(const std::string& folder) const;

 private:
  void keep(const std::string& path);
  // The names of the path from the root, in upper case, its folder part
  // made canonical.
  std::vector<std::string> keyOf(const std::string& path) const;

  TNode root_;
  std::unordered_set<std::string> relative_;  // relative paths, as written, in upper case
  // Each folder made canonical once, as many paths share their folders.
  mutable std::unordered_map<std::string, std::string> canonical_;
};

// A folder a walk could not reach, and why.
struct TWalkLeft {
  std::string path;  // with a trailing "/"
  std::string why;
  bool operator==(const TWalkLeft&) const = default;
};

// Why a walk leaves a mount point in its tree.
inline constexpr const char* kMountPointLeft = "a mount point, which no walk enters";

// Removes the empty folders of the tree that `start` holds, depth first,
// deleting the files of every folder first when `deleteFiles` is set (hidden
// files included). A hidden folder or a mount point is not entered; a file
// `kept` holds is not deleted, and a folder it holds is neither entered nor
// removed (nor is anything done when it holds `start` or a folder that holds
// `start`). A folder that still holds anything stays. Returns what it could
// not reach, each also written on standard error as a line
// `<who>: left "<folder>": <why>.`.
std::vector<TWalkLeft> RemoveDirTree(const TWalkFolder& start, bool deleteFiles,
                                     const TKeptPaths& kept, std::string_view who);

// Writes `left` on standard error, a line each, as RemoveDirTree does.
void ReportLeft(std::string_view who, const std::vector<TWalkLeft>& left);

}  // namespace uninstall
