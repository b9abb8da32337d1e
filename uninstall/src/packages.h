// The board family's installed packages: the package list in the registry,
// the command line that picks packages, and the removal of one package by
// its install log.
//
// The registry keys, all under HKEY_LOCAL_MACHINE, with P the brand prefix:
//   "\SOFTWARE\P\Installed Packages"  one text value per package: name,folder
//   "Software\Microsoft\Windows\CurrentVersion\Uninstall\P <encoded name>"
//   "Software\Microsoft\Windows\CurrentVersion\Uninstall\P Data Acquisition"
// The install log "FileLog.ini" in the package's folder: section
// "P File Log - <name>" lists the installed files (full path, a comma, more
// text); section "START", key "P File Log - <name>", names an extra folder.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "folderwalk.h"
#include "inifile.h"
#include "registrykey.h"
#include "win/registry.h"

namespace uninstall {

// The part of the program's file name before "UNINSTALL.EXE" (or before a
// closing "UNINSTALL", as programs here have no extension), in any case;
// "Veltrane" when there is none.
std::string BrandPrefix(std::string_view programFileName);

struct TPackageRow {
  std::string name, folder;
  bool checked = false;
};

// The rows "name, folder" of the package list, sorted without regard to
// case, each row once. Values that are not text are no packages. A registry
// file that cannot be read throws std::runtime_error naming the file: it is
// no empty list.
std::vector<std::string> ReadPackageRows(const std::string& prefix);
// A row split again at its first ", ".
TPackageRow SplitRow(const std::string& row);
// Deletes the product's Add/Remove Programs values, kept for when the
// package list is empty.
void DeleteProductUninstallValues(const std::string& prefix);

// The first "/REM=" parameter (the switch in any case) whose percent-decoded
// value is not empty: that value.
std::optional<std::string> RemValue(const std::vector<std::string>& parameters);

// Called once the files to delete are known (done 0) and after each one.
using TRemovalProgress = std::function<void(size_t done, size_t total)>;

// One removal run over the listed packages: what the run needs of the
// packages that stay (the rows not checked) and of the package records is
// read once, when it starts, whatever the number of packages removed. The
// run's registry deletions reach the file in one rewrite, at Finish: a run
// cut short leaves the file as it was, whole.
class TRemovalRun {
 public:
  // Takes the registry's lock, which the run holds to its end, and makes
  // sure the registry file can be rewritten, before anything is deleted:
  // when it cannot, throws std::runtime_error naming the file.
  TRemovalRun(std::string prefix, const std::vector<TPackageRow>& rows, std::string windir);

  // Removes `package`: the files its log lists except those that a kept
  // package also logs, the log itself unless a kept package shares it, and
  // never a file whose path holds "MSVBVM"; then its empty folders, every
  // package value whose data is exactly name,folder, its extra folder with
  // its files, and its Add/Remove Programs values (the registry values
  // leave the file at Finish). A package folder that is empty, relative, a
  // root, the Windows folder `windir` or one of its ancestors is not read
  // and not walked; the registry clean-up still runs.
  // Logged paths are deleted only when absolute, never as folders, and a
  // link goes as a link; a logged path (file or extra folder) that climbs
  // with ".." is passed over with a line on standard error, and one that
  // leads through a link is not followed. The extra folder is walked only
  // against a Windows folder: with `windir` empty it is passed over with a
  // line on standard error. No walk deletes a file a kept package logs or
  // its log, or enters or removes a kept package's folder.
  void Remove(const TPackageRow& package, const TRemovalProgress& progress);
  // Writes the registry deletions of the packages removed and releases the
  // lock; a failure throws std::runtime_error naming the registry file.
  void Finish();

 private:
  // A removed package's log, read at its first use in the run and dropped
  // after the last package that names it: a log that packages share still
  // lists the files of the others once the first of them deleted it.
  struct TSharedLog {
    std::optional<TMemIniFile> file;
    size_t users = 0;
  };

  // The files the package's log lists for deletion, and its extra folder.
  void readLog(const TPackageRow& package, const std::string& folder,
               std::vector<std::string>& files, std::string& extraFolder);
  // Deletes every package value whose data is exactly name,folder.
  void deleteRecords(const TPackageRow& package);

  win::RegistryDeletions deletions_;
  std::string prefix_, windir_;
  std::unordered_map<std::string, TSharedLog> logs_;
  // The checked rows' folders as written, each resolved once (WalkableFolder).
  std::unordered_map<std::string, std::optional<std::string>> walkable_;
  TKeptPaths kept_;
  TRegistryKey packages_;  // the package list's key
  // The package values by their data, name,folder.
  std::unordered_map<std::string, std::vector<std::string>> records_;
};

}  // namespace uninstall
