#include "packages.h"

#include <algorithm>
#include <cstdio>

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

std::string packagesKey(const std::string& prefix) {
  return "\\SOFTWARE\\" + prefix + "\\Installed Packages";
}

std::string logSection(const std::string& prefix, const std::string& name) {
  return prefix + " File Log - " + name;
}

void deleteUninstallValues(const std::string& key) {
  TRegistryKey entry(key);
  if (!entry.IsOpen()) return;
  for (const char* value : {"DisplayName", "UninstallString", "ModifyPath"})
    entry.DeleteValue(value);
}

bool lessWithoutCase(const std::string& a, const std::string& b) {
  return UpperCase(a) < UpperCase(b);
}

// Where a package's log lies, its folder resolved as the removed package's is.
std::string logFileOf(const std::string& folder) {
  return CanonicalFolder(folder).value_or(IncludeTrailingPathDelimiter(folder)) +
         std::string(kLogName);
}

// The path before each logged value's first comma; a value without a comma
// names no file.
std::vector<std::string> loggedFiles(const TMemIniFile& log, const std::string& section) {
  std::vector<std::string> files;
  for (const std::string& value : log.ReadSectionValues(section))
    files.push_back(value.find(',') == std::string::npos ? std::string()
                                                         : CopyUntilChar(',', value));
  return files;
}

// The files of the package's log that no kept package logs too, and the
// log itself unless a kept package shares it.
std::vector<std::string> filesToDelete(const std::string& prefix, const TPackageRow& package,
                                       const std::vector<TPackageRow>& rows, const std::string& log,
                                       const TMemIniFile& logFile) {
  std::vector<std::string> files = loggedFiles(logFile, logSection(prefix, package.name));
  bool logShared = false;
  for (const TPackageRow& kept : rows) {
    if (kept.checked || kept.name == package.name) continue;
    const std::string keptLog = logFileOf(kept.folder);
    logShared = logShared || SameText(keptLog, log);
    for (const std::string& shared :
         loggedFiles(TMemIniFile(keptLog), logSection(prefix, kept.name)))
      std::erase_if(files, [&](const std::string& file) { return SameText(file, shared); });
  }
  if (!logShared) files.push_back(log);
  std::erase_if(files, [](const std::string& file) {
    return UpperCase(file).find("MSVBVM") != std::string::npos;
  });
  return files;
}

// The text with its control bytes escaped, so that a report stays one line.
std::string printable(std::string_view text) {
  std::string shown;
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7F) {
      shown.push_back(static_cast<char>(c));
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    shown += escaped;
  }
  return shown;
}

void reportClimbingPath(const std::string& package, const std::string& path) {
  std::fprintf(stderr, "%s: passed over the logged path \"%s\": it climbs out with \"..\".\n",
               printable(package).c_str(), printable(path).c_str());
}

// The extra folder, when it may be walked; a climbing one is reported.
std::optional<std::string> extraFolderOf(const std::string& package, const std::string& folder,
                                         const std::string& windir) {
  if (folder.empty()) return std::nullopt;
  if (!ClimbsOut(folder)) return LoggedFolder(folder, windir);
  reportClimbingPath(package, folder);
  return std::nullopt;
}

}  // namespace

std::string BrandPrefix(std::string_view programFileName) {
  const std::string upper = UpperCase(programFileName);
  size_t at = upper.find("UNINSTALL.EXE");
  if (at == std::string::npos && upper.ends_with("UNINSTALL")) at = upper.size() - 9;
  if (at == std::string::npos || at == 0) return std::string(kDefaultPrefix);
  return std::string(programFileName.substr(0, at));
}

std::vector<std::string> ReadPackageRows(const std::string& prefix) {
  std::vector<std::string> rows;
  TRegistryKey packages(packagesKey(prefix));
  for (const std::string& value : packages.ValueNames()) {
    auto data = packages.ReadString(value);
    if (!data) continue;
    size_t comma = data->find(',');
    std::string row = data->substr(0, comma) + ", " +
                      (comma == std::string::npos ? std::string() : data->substr(comma + 1));
    if (std::none_of(rows.begin(), rows.end(),
                     [&](const std::string& listed) { return SameText(listed, row); }))
      rows.push_back(row);
  }
  std::stable_sort(rows.begin(), rows.end(), lessWithoutCase);
  return rows;
}

TPackageRow SplitRow(const std::string& row) {
  size_t split = row.find(", ");
  if (split == std::string::npos) return {row, {}};
  return {row.substr(0, split), row.substr(split + 2)};
}

void DeleteProductUninstallValues(const std::string& prefix) {
  deleteUninstallValues(std::string(kUninstallKey) + prefix + " Data Acquisition");
}

std::optional<std::string> RemValue(const std::vector<std::string>& parameters) {
  for (const std::string& parameter : parameters) {
    size_t equals = parameter.find('=');
    if (!parameter.starts_with('/') || equals == std::string::npos) continue;
    if (!SameText(std::string_view(parameter).substr(1, equals - 1), "REM")) continue;
    std::string value = PercentDecode(std::string_view(parameter).substr(equals + 1));
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

void DeletePackageValue(const std::string& prefix, const std::string& name,
                        const std::string& folder) {
  TRegistryKey packages(packagesKey(prefix));
  const std::string record = name + "," + folder;
  for (const std::string& value : packages.ValueNames())
    if (packages.ReadString(value) == record) packages.DeleteValue(value);
}

void RemovePackage(const std::string& prefix, const TPackageRow& package,
                   const std::vector<TPackageRow>& rows, const std::string& windir,
                   const TRemovalProgress& progress) {
  std::vector<std::string> files;
  std::string extraFolder;
  const auto folder = WalkableFolder(package.folder, windir);
  if (folder) {
    const std::string log = *folder + std::string(kLogName);
    const TMemIniFile logFile(log);
    extraFolder = logFile.ReadString("START", logSection(prefix, package.name), "");
    files = filesToDelete(prefix, package, rows, log, logFile);
  }
  progress(0, files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (ClimbsOut(files[i]))
      reportClimbingPath(package.name, files[i]);
    else
      DeleteLoggedFile(files[i]);
    progress(i + 1, files.size());
  }
  if (folder) RemoveDirTree(*folder, false);
  DeletePackageValue(prefix, package.name, package.folder);
  if (auto extra = extraFolderOf(package.name, extraFolder, windir)) RemoveDirTree(*extra, true);
  deleteUninstallValues(std::string(kUninstallKey) + prefix + " " + PercentEncode(package.name));
}

}  // namespace uninstall
