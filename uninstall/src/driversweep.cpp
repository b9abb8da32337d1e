/*
 * Finds and removes the driver files the board packages leave behind. UninstallOemInfs uninstalls
 * the INF files recorded under the prefix's registry key and walks the folders those records name.
 * ScanDriverFiles gathers every file with one of five extensions below a root. FilterDriverFiles
 * keeps the files named in the fixed lists and the INF files whose head names one of the family's
 * INFs. GetWindowsDir supplies the resolved Windows folder these passes work in, and the spinner
 * is advanced as each entry is handled.
 */
#include "driversweep.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "folderwalk.h"
#include "registrykey.h"
#include "sharedutils.h"
#include "spinner.h"
#include "win/files.h"
#include "win/infuninstall.h"
#include "win/module.h"

namespace fs = std::filesystem;

namespace uninstall {
namespace {

// The board family's own files, by extension, and those of the USB-serial
// chip vendor whose drivers the boards use.
constexpr std::array<std::string_view, 30> kSysNames = {
    "KELUSB.SYS",   "KELUSB3.SYS",   "KELUSBLD.SYS",   "KELWDG.SYS",  "KELGUARD.SYS",
    "KELPORT.SYS",  "KELPORT64.SYS", "KELPCI.SYS",     "KELISA.SYS",  "KELIO.SYS",
    "KELDIO.SYS",   "KELADC.SYS",    "KELDAC.SYS",     "KELCTR.SYS",  "KELIRQ.SYS",
    "KELCOS.SYS",   "KELSER.SYS",    "KELSERENUM.SYS", "KELNET.SYS",  "KELBUS.SYS",
    "KELBUS64.SYS", "KELBOOT.SYS",   "KELFW.SYS",      "KELLDR.SYS",  "KELWDM.SYS",
    "KELWDM64.SYS", "FTDIBUS.SYS",   "FTSENUM.SYS",    "FTSER2K.SYS", "FTSERIAL.SYS"};
constexpr std::array<std::string_view, 15> kVxdNames = {
    "KELPORT.VXD", "KELPCI.VXD", "KELISA.VXD",  "KELIO.VXD",   "KELDIO.VXD",
    "KELADC.VXD",  "KELDAC.VXD", "KELCTR.VXD",  "KELIRQ.VXD",  "KELWDG.VXD",
    "KELUSB.VXD",  "KELSER.VXD", "FTCOMMS.VXD", "FTSENUM.VXD", "FTSERMOU.VXD"};
constexpr std::array<std::string_view, 21> kDllNames = {
    "KELBUS.DLL",    "KELBUS64.DLL", "KELGUARD.DLL", "KELGUARD64.DLL", "KELPORT.DLL",
    "KELPORT64.DLL", "KELNET.DLL",   "KELUSB.DLL",   "KELPCI.DLL",     "KELISA.DLL",
    "KELIO.DLL",     "KELDIO.DLL",   "KELADC.DLL",   "KELCTR.DLL",     "KELWDG.DLL",
    "KELCOINST.DLL", "KELCLASS.DLL", "KELPROP.DLL",  "KELSETUP.DLL",   "FTSERUI.DLL",
    "FTSERUI2.DLL"};
// Also matched with the upper-cased prefix in front of it in selectedByName.
constexpr std::string_view kOldUninstaller = "DEINST.EXE";
constexpr std::array<std::string_view, 5> kExeNames = {
    "KELSETUP.EXE", "KELCARDS.EXE", "KELDIAG.EXE", kOldUninstaller, "FTDIUNIN.EXE"};
// Searched in this order in an INF file's head: the family's three, then
// the two of its older driver packages.
constexpr std::array<std::string_view, 5> kInfNames = {"KELUSB.INF", "KELPORT.INF", "KELWDG.INF",
                                                       "KELUSB2K.INF", "KELPCI9X.INF"};
// Bytes read from the start of each INF file for namesOurInf.
constexpr size_t kInfHeadSize = 80;
// Who names what the sweep left, on standard error.
constexpr std::string_view kWho = "Driver sweep";

// Exact, case-sensitive comparison, so callers upper-case the name first.
template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// With no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
std::string fileNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The extension of the file name, from its last ".", or "".
std::string extensionOf(const std::string& name) {
  // "A.B.SYS" gives ".SYS"; a name with no dot gives "".
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// The trailing '/' is kept: "W/INF/X.INF" gives "W/INF/".
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// name and extension arrive upper-cased. .SYS, .VXD and .DLL files match only their own lists; any
// other extension matches kExeNames or the prefix joined to DEINST.EXE or UNINSTALL.EXE, so prefix
// "Abc" selects "ABCDEINST.EXE".
bool selectedByName(const std::string& name, const std::string& extension,
                    const std::string& prefix) {
  if (extension == ".SYS") return listed(kSysNames, name);
  if (extension == ".VXD") return listed(kVxdNames, name);
  if (extension == ".DLL") return listed(kDllNames, name);
  const std::string upperPrefix = UpperCase(prefix);
  return listed(kExeNames, name) || name == upperPrefix + std::string(kOldUninstaller) ||
         name == upperPrefix + "UNINSTALL.EXE";
}

// The first INF name found in the head decides; right after a letter it is
// part of another name and nothing matches.
bool namesOurInf(std::string head) {
  // Removing zero bytes lets a name stored with a zero byte after each letter, as UTF-16 text is,
  // match the plain search.
  std::erase(head, '\0');
  head = UpperCase(head);
  for (std::string_view name : kInfNames) {
    size_t at = head.find(name);
    if (at == std::string::npos) continue;
    // Example: in "OLDKELUSB.INF" the search for "KELUSB.INF" finds it at 3 after the letter 'D',
    // so the result is false and the later names are not tried.
    return at == 0 || head[at - 1] < 'A' || head[at - 1] > 'Z';
  }
  return false;
}

// The INF file's compiled companion, as Windows names it beside the INF.
std::optional<std::string> pnfOf(const std::string& inf) {
  // The extension is taken from the file name alone, so a dot in a folder is ignored:
  // "W/INF/OEM3.INF" gives "W/INF/OEM3", and then ".pnf" and ".PNF" are tried in turn.
  std::string stem = inf.substr(0, inf.size() - extensionOf(fileNameOf(inf)).size());
  for (const char* extension : {".pnf", ".PNF"}) {
    std::string pnf = stem + extension;
    if (GetFileAttributesA(pnf.c_str()) != INVALID_FILE_ATTRIBUTES) return pnf;
  }
  return std::nullopt;
}

PSetupUninstallOEMInfA setupUninstallEntry() {
  // Resolved on the first call only; nullptr when the library or the entry is missing.
  static const PSetupUninstallOEMInfA entry = [] {
    HMODULE setupApi = LoadLibraryA("SetupAPI.dll");  // stays loaded
    return setupApi == nullptr ? nullptr
                               : reinterpret_cast<PSetupUninstallOEMInfA>(
                                     GetProcAddress(setupApi, "SetupUninstallOEMInfA"));
  }();
  return entry;
}

}  // namespace

// Looked up at run time, so where the function is absent nothing happens. The previous state is
// not kept, so redirection is not turned back on here.
void DisableWow64Redirection() {
  using Disable = BOOL (*)(void** oldValue);
  HMODULE kernel = LoadLibraryA("Kernel32.dll");
  if (kernel == nullptr) return;
  auto disable =
      reinterpret_cast<Disable>(GetProcAddress(kernel, "Wow64DisableWow64FsRedirection"));
  void* old = nullptr;
  if (disable != nullptr) disable(&old);
}

std::string GetWindowsDir() {
  std::string folder(MAX_PATH, '\0');
  uint32_t length = GetWindowsDirectoryA(folder.data(), MAX_PATH);
  // A result of MAX_PATH or more is the size the folder needs; the buffer is grown to it and the
  // call is repeated.
  if (length >= MAX_PATH) {
    folder.resize(length);
    length = GetWindowsDirectoryA(folder.data(), length);
  }
  // 0, or a result that still does not fit, means no folder was obtained.
  if (length == 0 || length >= folder.size()) {
    DWORD error = GetLastError();
    if (error == ERROR_BAD_PATHNAME)
      throw std::runtime_error(
          "The Windows folder must be an absolute path other than the root (KEL_WINDIR).");
    throw std::runtime_error(
        "The Windows folder is not set: KEL_WINDIR names no folder. Nothing was removed from it.");
  }
  folder.resize(length);
  // Resolved here, once for the run that asks: each of its passes and
  // guards works in this one folder, with no link on its way, whatever a
  // link on the way is made to lead to meanwhile.
  std::error_code ec;
  const fs::path resolved = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(resolved, ec))
    throw std::runtime_error("The Windows folder \"" + folder +
                             "\" (KEL_WINDIR) does not exist or is not a folder. Nothing was "
                             "removed from it.");
  // The root is refused, since every pass would then cover the whole drive.
  if (resolved == resolved.root_path())
    throw std::runtime_error("The Windows folder \"" + folder +
                             "\" (KEL_WINDIR) leads to the root. Nothing was removed from it.");
  return resolved.string();
}

std::string ReadInfHead(const std::string& fileName) {
  std::string head;
  // At most kInfHeadSize bytes are read; other files or a read error throw, naming the file.
  const DWORD error = win::ReadRegularFileHead(fileName.c_str(), kInfHeadSize, head);
  if (error == ERROR_FILE_NOT_FOUND)
    throw std::runtime_error("Cannot open file \"" + fileName +
                             "\". It does not exist or is not a regular file.");
  if (error != ERROR_SUCCESS)
    throw std::runtime_error("Cannot open file \"" + fileName + "\". Error " +
                             std::to_string(error) + ".");
  return head;
}

std::vector<std::string> ScanDriverFiles(const std::string& root, TSpinner* spinner) {
  // Entries starting with '.', '$' or '{' are skipped; this also drops "." and "..".
  constexpr std::string_view kSkipped = ".${";
  constexpr std::array<std::string_view, 5> kExtensions = {".SYS", ".VXD", ".DLL", ".EXE", ".INF"};
  std::vector<std::string> found;
  std::vector<std::string> stack;
  std::vector<TWalkLeft> left;
  std::string current = IncludeTrailingPathDelimiter(root);
  // The starting folder's mount; a folder whose mount differs from it is not entered.
  const std::optional<uint64_t> mount = MountOf(AT_FDCWD, current.c_str());
  for (;;) {
    WIN32_FIND_DATAA entry{};
    HANDLE search = FindFirstFileA((current + "*.*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::string name = entry.cFileName;
        if (name.empty() || kSkipped.find(name[0]) != std::string_view::npos) continue;
        bool folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                      (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        // Folders on another mount are recorded in left and reported at the end. Reparse-point
        // folders are never pushed.
        if (folder && MountOf(AT_FDCWD, (current + name).c_str()) != mount)
          left.push_back({current + name + "/", kMountPointLeft});
        else if (folder)
          stack.push_back(current + name + "/");
        else if (listed(kExtensions, UpperCase(extensionOf(name))))
          found.push_back(current + name);
        Advance(spinner, 1);
      } while (FindNextFileA(search, &entry));
      FindClose(search);
    }
    // The walk is depth-first: the folder pushed last is listed next, and the walk ends when none
    // is waiting.
    if (stack.empty()) {
      ReportLeft(kWho, left);
      return found;
    }
    current = std::move(stack.back());
    stack.pop_back();
  }
}

std::vector<std::string> FilterDriverFiles(const std::vector<std::string>& found, TSpinner* spinner,
                                           const std::string& prefix) {
  std::vector<std::string> selected;
  // Walked from the last file found to the first, so selected holds them in that order.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    Advance(spinner, 1);
    const std::string name = UpperCase(fileNameOf(*it));
    const std::string extension = extensionOf(name);
    if (extension == ".INF") {
      // An unreadable INF throws here, which ends the filtering for the caller.
      if (!namesOurInf(ReadInfHead(*it))) continue;
      selected.push_back(*it);
      // The PNF is placed right after its INF.
      if (auto pnf = pnfOf(*it)) selected.push_back(*pnf);
    } else if (selectedByName(name, extension, prefix)) {
      selected.push_back(*it);
    }
  }
  return selected;
}

void UninstallOemInfs(TSpinner* spinner, const std::string& prefix, const std::string& windir) {
  PSetupUninstallOEMInfA uninstallInf = setupUninstallEntry();
  std::vector<std::optional<std::string>> folders;
  {
    TRegistryKey records("Software\\" + prefix + "\\INF");
    const std::vector<std::string> names = records.ValueNames();
    folders.resize(names.size());
    // The loop runs backwards, but each folder is stored at its record's own index, so the walk
    // below follows the order in which ValueNames lists the records.
    for (size_t i = names.size(); i-- > 0;) {
      auto infName = records.ReadString(names[i]);
      if (!infName) continue;
      // Without the SetupAPI entry the INF is not uninstalled, yet its record is still deleted.
      if (uninstallInf != nullptr) uninstallInf(infName->c_str(), SUOI_FORCEDELETE, nullptr);
      records.DeleteValue(names[i]);
      folders[i] = folderOf(names[i]);
      // Advanced once per record, by the spinner's pump interval.
      if (spinner != nullptr) spinner->Advance(spinner->PumpInterval());
    }
  }
  // Each folder goes once, in the order the records first name it.
  std::unordered_set<std::string> walked;
  // Nothing is exempt when a folder is removed.
  const TKeptPaths nothingKept;
  for (const auto& folder : folders)
    if (folder && walked.insert(*folder).second)
      if (auto walk = OpenRecordFolder(*folder, windir))
        RemoveDirTree(*walk, true, nothingKept, kWho);
}

}  // namespace uninstall
