/*
 * Maps Windows library loading onto dlopen. A Windows name is reduced to its lower-cased base
 * without ".dll" and turned into two shared-object file names, the versioned one first.
 * LoadLibraryA tries each name in this library's own folder and then in the program's folder, and
 * returns the first that dlopen accepts. The module handles are dlopen's own pointers, so
 * GetProcAddress and FreeLibrary pass them straight to dlsym and dlclose.
 */
#include "win/module.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "own_folder.h"

namespace fs = std::filesystem;

namespace win {

fs::path OwnFolder() {
  Dl_info info{};
  // dladdr on one of this library's own functions gives the file of the object that holds it; an
  // empty path is returned when that file is unknown.
  if (dladdr(reinterpret_cast<void*>(&LibraryFileNames), &info) == 0 || info.dli_fname == nullptr)
    return {};
  return fs::path(info.dli_fname).parent_path();
}

namespace {

fs::path programFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // An empty path when /proc/self/exe cannot be read.
  return ec ? fs::path{} : exe.parent_path();
}

// Latin-1 view of a wide name; other characters cannot name our libraries.
std::string narrow(LPCWSTR wide) {
  std::string out;
  for (; *wide != 0; ++wide) out.push_back(*wide < 0x100 ? static_cast<char>(*wide) : '?');
  return out;
}

}  // namespace

std::array<std::string, 2> LibraryFileNames(const std::string& windowsName) {
  std::string base = fs::path(windowsName).filename().string();
  std::transform(base.begin(), base.end(), base.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The name is lower-cased before the suffix check, so "sys/Foo.DLL" gives "libfoo.so" plus its
  // versioned form. A name that is ".dll" alone keeps its suffix.
  if (base.size() > 4 && base.ends_with(".dll")) base.resize(base.size() - 4);
  const std::string file = "lib" + base + ".so";
  return {file + "." KEL_LIBRARY_MAJOR, file};
}

}  // namespace win

HMODULE LoadLibraryA(LPCSTR fileName) {
  if (fileName == nullptr || *fileName == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto files = win::LibraryFileNames(fileName);
  for (const fs::path& folder : {win::OwnFolder(), win::programFolder()}) {
    // An empty folder is skipped, so a bare file name is never handed to dlopen's own search.
    if (folder.empty()) continue;
    for (const std::string& file : files) {
      fs::path candidate = folder / file;
      std::error_code ec;
      if (!fs::exists(candidate, ec)) continue;
      // A candidate that exists but fails to load gives way to the next one.
      if (void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryA(win::narrow(fileName).c_str());
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (module == nullptr || procName == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A symbol whose address is null is reported as not found.
  void* symbol = dlsym(module, procName);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr || dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
