/*
 * Reads the package list that sits under a brand prefix in the registry, turns it into sorted
 * "name, folder" rows, and removes the checked packages one by one. A TRemovalRun is built once
 * from all rows. It opens a batch of registry deletions, collects the folders, logs and logged
 * files of the unchecked packages into kept_, resolves each checked folder and counts how many
 * checked packages name each log, and indexes the package values by their data. Each Remove reads
 * the package's log, deletes the files no kept package holds, walks its folder and extra folder,
 * and queues its registry values. Finish commits the batch, so every Remove belongs between
 * construction and Finish.
 */
#include "packages.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "folderwalk.h"
#include "inifile.h"
#include "registrykey.h"
#include "sharedutils.h"

namespace uninstall {
namespace {

constexpr std::string_view kDefaultPrefix = "Veltrane";
constexpr std::string_view kLogName = "FileLog.ini";
constexpr std::string_view kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// For example, prefix "P" gives "\SOFTWARE\P\Installed Packages"; TRegistryKey strips the leading
// "\".
std::string packagesKey(const std::string& prefix) {
  return "\\SOFTWARE\\" + prefix + "\\Installed Packages";
}

// Prefix "P" and name "Foo" give "P File Log - Foo", which serves as both the file-list section
// and the key under "START".
std::string logSection(const std::string& prefix, const std::string& name) {
  return prefix + " File Log - " + name;
}

// Deletes the Add/Remove Programs values of `key`, at once or as one of
// `deletions`.
void deleteUninstallValues(const std::string& key, win::RegistryDeletions* deletions = nullptr) {
  TRegistryKey entry(key);
  // A missing Add/Remove Programs key leaves nothing to delete, so this returns quietly.
  if (!entry.IsOpen()) return;
  for (const char* value : {"DisplayName", "UninstallString", "ModifyPath"})
    entry.DeleteValue(value, deletions);
}

bool lessWithoutCase(const std::string& a, const std::string& b) {
  // An ASCII-only, case-blind order; the stable sort below keeps rows that tie in their registry
  // order.
  return UpperCase(a) < UpperCase(b);
}

// Where a package's log lies, its folder resolved as the removed package's is.
std::string logFileOf(const std::string& folder) {
  // When the folder does not resolve, it is used as written with a delimiter added, so the log
  // path always ends in "FileLog.ini".
  return CanonicalFolder(folder).value_or(IncludeTrailingPathDelimiter(folder)) +
         std::string(kLogName);
}

// The path before each logged value's first comma; a value without a comma
// names no file.
std::vector<std::string> loggedFiles(const TMemIniFile& log, const std::string& section) {
  std::vector<std::string> files;
  // For example, "C:\A\x.dll,1" gives "C:\A\x.dll", while a value with no comma gives an empty
  // string.
  for (const std::string& value : log.ReadSectionValues(section))
    files.push_back(value.find(',') == std::string::npos ? std::string()
                                                         : CopyUntilChar(',', value));
  return files;
}

// The folders, logs and logged files of the packages that stay; a log that
// packages share is read once.
TKeptPaths keptPathsOf(const std::string& prefix, const std::vector<TPackageRow>& rows) {
  TKeptPaths kept;
  std::unordered_map<std::string, std::vector<const TPackageRow*>> packagesByLog;
  for (const TPackageRow& row : rows) {
    // Checked rows are the ones being removed, so only unchecked rows add to what is kept.
    if (row.checked) continue;
    // Only a folder that resolves is kept as a folder, but its log path (below) is kept either
    // way.
    if (auto folder = CanonicalFolder(row.folder)) kept.Add(*folder);
    const std::string log = logFileOf(row.folder);
    kept.Add(log);
    // Packages are grouped by log path, so two kept packages in one folder share a single read of
    // the log.
    packagesByLog[log].push_back(&row);
  }
  for (const auto& [log, packages] : packagesByLog) {
    const TMemIniFile logFile(log);
    for (const TPackageRow* row : packages)
      for (const std::string& file : loggedFiles(logFile, logSection(prefix, row->name)))
        kept.Add(file);
  }
  return kept;
}

// The files of the package's log that no kept package logs too, and the
// log itself unless a kept package shares it.
std::vector<std::string> filesToDelete(const std::string& prefix, const TPackageRow& package,
                                       const TKeptPaths& kept, const std::string& log,
                                       const TMemIniFile& logFile) {
  std::vector<std::string> files = loggedFiles(logFile, logSection(prefix, package.name));
  // The log is appended before filtering, so a log that a kept package shares is dropped by the
  // Holds test.
  files.push_back(log);
  std::erase_if(files, [&](const std::string& file) {
    // The upper-cased path is searched, so the text matches in any case.
    return kept.Holds(file) || UpperCase(file).find("MSVBVM") != std::string::npos;
  });
  return files;
}

// What keeps the run from the registry file, for the user: the file by its
// name, the error, and `outcome`, what the run did about it.
std::runtime_error registryError(const char* what, LONG status, const char* outcome) {
  // The file name comes from the KEL_REGISTRY environment variable; when it is unset, the message
  // shows empty quotes.
  const char* file = std::getenv("KEL_REGISTRY");
  std::string text = "The registry file \"" + PrintableText(file == nullptr ? "" : file) + "\" " +
                     what + " (error " + std::to_string(status);
  if (status == ERROR_LOCK_FAILED) text += ": its lock cannot be taken";
  // For example, "cannot be written", status 5 and " Nothing was removed." give: The registry file
  // "F" cannot be written (error 5). Nothing was removed.
  return std::runtime_error(text + ")." + outcome);
}

void reportPassedOver(const std::string& package, const std::string& path, const char* why) {
  std::fprintf(stderr, "%s: passed over the logged path \"%s\": %s.\n", PrintableText(package).c_str(),
               PrintableText(path).c_str(), why);
}

constexpr const char* kClimbs = "it climbs out with \"..\"";

// The extra folder, when it may be walked; a climbing one, and any when
// there is no Windows folder to check it against, are reported.
std::optional<TWalkFolder> extraFolderOf(const std::string& package, const std::string& folder,
                                         const std::string& windir) {
  // An empty START value means there is no extra folder, and nothing is reported.
  if (folder.empty()) return std::nullopt;
  // The Windows-folder test comes first, so a climbing folder with an empty windir is reported for
  // the missing windir instead.
  if (windir.empty())
    reportPassedOver(package, folder, "no Windows folder (KEL_WINDIR) to check it against");
  else if (ClimbsOut(folder))
    reportPassedOver(package, folder, kClimbs);
  else
    return OpenWalkFolder(folder, windir);
  return std::nullopt;
}

// Deletes the files, reporting each that climbs instead.
void deleteLoggedFiles(const std::string& package, const std::vector<std::string>& files,
                       const TRemovalProgress& progress) {
  // The total is reported even when it is zero: a package whose folder was not read gets a single
  // call with (0, 0).
  progress(0, files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (ClimbsOut(files[i]))
      reportPassedOver(package, files[i], kClimbs);
    else
      DeleteLoggedFile(files[i]);
    // Progress advances for every path, whether it was deleted or passed over.
    progress(i + 1, files.size());
  }
}

}  // namespace

std::string BrandPrefix(std::string_view programFileName) {
  const std::string upper = UpperCase(programFileName);
  size_t at = upper.find("UNINSTALL.EXE");
  // This covers names with no extension; 9 is the length of "UNINSTALL". For example,
  // "FooUninstall" gives at = 3.
  if (at == std::string::npos && upper.ends_with("UNINSTALL")) at = upper.size() - 9;
  // A name that starts with the marker, such as "uninstall.exe", has nothing before it and falls
  // back to the default prefix.
  if (at == std::string::npos || at == 0) return std::string(kDefaultPrefix);
  // The prefix keeps its original case; only the search is done in upper case.
  return std::string(programFileName.substr(0, at));
}

std::vector<std::string> ReadPackageRows(const std::string& prefix) {
  std::vector<std::string> rows;
  std::unordered_set<std::string> listed;  // upper case, as rows compare
  TRegistryKey packages(packagesKey(prefix));
  // A key that does not exist is an empty list; any other failure to open it throws.
  if (!packages.IsOpen() && packages.OpenStatus() != ERROR_FILE_NOT_FOUND)
    throw registryError("cannot be read", packages.OpenStatus(), "");
  for (const std::string& value : packages.ValueNames()) {
    auto data = packages.ReadString(value);
    if (!data) continue;
    size_t comma = data->find(',');
    // The data "Foo,C:\F" gives "Foo, C:\F"; data with no comma, such as "Foo", gives "Foo, ",
    // which SplitRow turns back into an empty folder.
    std::string row = data->substr(0, comma) + ", " +
                      (comma == std::string::npos ? std::string() : data->substr(comma + 1));
    // Duplicates are detected without regard to case, and the first value enumerated wins.
    if (listed.insert(UpperCase(row)).second) rows.push_back(row);
  }
  std::stable_sort(rows.begin(), rows.end(), lessWithoutCase);
  return rows;
}

TPackageRow SplitRow(const std::string& row) {
  size_t split = row.find(", ");
  // With no separator, the whole row is the name and the folder is empty.
  if (split == std::string::npos) return {row, {}};
  return {row.substr(0, split), row.substr(split + 2)};
}

void DeleteProductUninstallValues(const std::string& prefix) {
  // This deletes at once rather than through a batch, since no deletions object is passed.
  deleteUninstallValues(std::string(kUninstallKey) + prefix + " Data Acquisition");
}

std::optional<std::string> RemValue(const std::vector<std::string>& parameters) {
  for (const std::string& parameter : parameters) {
    size_t equals = parameter.find('=');
    if (!parameter.starts_with('/') || equals == std::string::npos) continue;
    // The switch name lies between "/" and "=": "/rem=Foo%20Bar" gives "Foo Bar".
    if (!SameText(std::string_view(parameter).substr(1, equals - 1), "REM")) continue;
    std::string value = PercentDecode(std::string_view(parameter).substr(equals + 1));
    // A value that decodes to nothing, such as "/REM=" or "/REM=%zz", leaves the search to the
    // next parameter.
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

TRemovalRun::TRemovalRun(std::string prefix, const std::vector<TPackageRow>& rows,
                         std::string windir)
    : prefix_(std::move(prefix)), windir_(std::move(windir)), packages_(packagesKey(prefix_)) {
  // The batch is begun before anything is read or deleted, so a failure here leaves both disk and
  // registry untouched.
  if (LONG rc = deletions_.Begin())
    throw registryError("cannot be written", rc, " Nothing was removed.");
  kept_ = keptPathsOf(prefix_, rows);
  for (const TPackageRow& row : rows) {
    if (!row.checked) continue;
    // The first row with a given folder string fills the entry; `at` points at that entry either
    // way.
    const auto at = walkable_.try_emplace(row.folder, WalkableFolder(row.folder, windir_)).first;
    // This counts the checked packages per log. Two in one walkable folder give users = 2, so
    // readLog keeps the parsed log after the first. A folder that is not walkable counts for
    // nothing.
    if (at->second) ++logs_[*at->second + std::string(kLogName)].users;
  }
  for (const std::string& value : packages_.ValueNames())
    if (auto data = packages_.ReadString(value)) records_[*data].push_back(value);
}

void TRemovalRun::Remove(const TPackageRow& package, const TRemovalProgress& progress) {
  std::vector<std::string> files;
  std::string extraFolder;
  const auto known = walkable_.find(package.folder);
  const auto folder =
      known != walkable_.end() ? known->second : WalkableFolder(package.folder, windir_);
  // Without a walkable folder, no log is read, so files and extraFolder stay empty.
  if (folder) readLog(package, *folder, files, extraFolder);
  // Files go before the walk, so the walk finds the folders they leave empty.
  deleteLoggedFiles(package.name, files, progress);
  if (folder)
    if (auto walk = OpenWalkFolder(*folder, windir_))
      RemoveDirTree(*walk, false, kept_, package.name);
  // Records are removed even when the folder could not be read.
  deleteRecords(package);
  if (auto extra = extraFolderOf(package.name, extraFolder, windir_))
    RemoveDirTree(*extra, true, kept_, package.name);
  // Names are percent-encoded in the key: "My App" gives "P My%20App". The deletion is queued
  // until Finish.
  deleteUninstallValues(std::string(kUninstallKey) + prefix_ + " " + PercentEncode(package.name),
                        &deletions_);
}

void TRemovalRun::Finish() {
  if (LONG rc = deletions_.Commit())
    throw registryError("could not be written", rc,
                        " The packages removed are still listed in it.");
}

void TRemovalRun::readLog(const TPackageRow& package, const std::string& folder,
                          std::vector<std::string>& files, std::string& extraFolder) {
  // This is formed the same way as the key counted in the constructor, so the users counts line
  // up.
  const std::string log = folder + std::string(kLogName);
  TSharedLog& shared = logs_[log];
  // The log is parsed once and reused by later packages that share it, even after the file itself
  // has been deleted.
  if (!shared.file) shared.file.emplace(log);
  extraFolder = shared.file->ReadString("START", logSection(prefix_, package.name), "");
  files = filesToDelete(prefix_, package, kept_, log, *shared.file);
  // A count of 0 covers a package the constructor did not count; either way the parsed log is
  // freed after its last user.
  if (shared.users <= 1)
    logs_.erase(log);
  else
    --shared.users;
}

void TRemovalRun::deleteRecords(const TPackageRow& package) {
  // The match is exact and case-sensitive: name "Foo" and folder "C:\F" look up "Foo,C:\F".
  // Extracting means a second Remove of the same package finds nothing.
  auto records = records_.extract(package.name + "," + package.folder);
  if (!records) return;
  for (const std::string& value : records.mapped()) packages_.DeleteValue(value, &deletions_);
}

}  // namespace uninstall
