// Walks over folders for package removal and the driver sweep.
//
// A walk never enters a link: a link counts as a file, and deleting it
// removes the link, never what it leads to. So no walk leaves the folder it
// started in, and a link cycle cannot make one endless.
//
// Folders handed in carry a trailing "/".
//
// Paths an install log names are taken more strictly still: one that climbs
// with ".." is refused, and one is followed from the root a folder at a time
// without following a link on the way, so a log cannot lead a deletion out
// of the folders it names.
#pragma once
#include <optional>
#include <string>
#include <string_view>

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

// Deletes the file an install log names by its absolute path, entering the
// folders on the way from the root one at a time: a link or a missing folder
// on the way leaves it in place. The last component goes as a link when it
// is one, and never when it is a folder. False when nothing was deleted.
bool DeleteLoggedFile(const std::string& path);

// The extra folder an install log names, when a walk may start there: an
// absolute folder with no ".." component, reached from the root without any
// component being a link, itself included, and then a folder that
// `WalkableFolder` accepts.
std::optional<std::string> LoggedFolder(const std::string& folder, const std::string& windir);

// `folder` with a trailing "/".
std::string IncludeTrailingPathDelimiter(std::string folder);

// Deletes every file directly in `folder`; folders stay.
void DeleteFilesIn(const std::string& folder);
// Removes the empty folders of a tree, depth first, deleting the files of
// every folder first when `deleteFiles` is set. Hidden folders (names
// starting with ".") are left alone; a folder that still holds anything stays.
void RemoveDirTree(const std::string& folder, bool deleteFiles);
// Deletes `folder` with everything in it, hidden entries included. Whatever
// cannot be deleted is passed over and keeps its folders in place.
void DeleteTree(const std::string& folder);

}  // namespace uninstall
