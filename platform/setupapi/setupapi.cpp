/*
 * Removes an .inf file, given by bare name, from the INF folder under the Windows directory, then
 * its .pnf companion when one is there; only SUOI_FORCEDELETE is accepted as a flag.
 */
#include <sys/stat.h>

#include <string>

#include "win/files.h"
#include "win/infuninstall.h"

namespace {

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A single path component ending in .inf in any case, with a character before it: "OEM3.INF"
// passes, ".inf" (4 characters) and "a/b.inf" do not.
bool isPlainInfName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.size() <= 4)
    return false;
  std::string extension = name.substr(name.size() - 4);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension == ".inf";
}

}  // namespace

extern "C" KEL_PLATFORM_API BOOL SetupUninstallOEMInfA(LPCSTR infFileName, DWORD flags,
                                                       void* reserved) {
  if (infFileName == nullptr || reserved != nullptr) return fail(ERROR_INVALID_PARAMETER);
  if ((flags & ~SUOI_FORCEDELETE) != 0) return fail(ERROR_INVALID_FLAGS);
  std::string name(infFileName);
  if (!isPlainInfName(name)) return fail(ERROR_INVALID_PARAMETER);
  char windir[MAX_PATH];
  uint32_t length = GetWindowsDirectoryA(windir, MAX_PATH);
  if (length == 0) return FALSE;
  if (length >= MAX_PATH) return fail(ERROR_FILENAME_EXCED_RANGE);
  std::string folder = std::string(windir, length) + "/INF/";
  struct stat info {};
  // lstat on the path without its trailing slash, so an INF that is a link is not followed.
  if (lstat(folder.substr(0, folder.size() - 1).c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return fail(ERROR_PATH_NOT_FOUND);
  if (!DeleteFileA((folder + name).c_str())) return FALSE;
  std::string stem = folder + name.substr(0, name.size() - 4);
  if (!DeleteFileA((stem + ".pnf").c_str())) DeleteFileA((stem + ".PNF").c_str());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
