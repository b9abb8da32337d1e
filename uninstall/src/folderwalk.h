// Walks over folders for package removal and the driver sweep.
//
// A walk never enters a link: a link counts as a file, and deleting it
// removes the link, never what it leads to. So no walk leaves the folder it
// started in, and a link cycle cannot make one endless.
//
// Folders handed in carry a trailing "/".
#pragma once
#include <optional>
#include <string>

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
