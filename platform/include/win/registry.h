// The registry, read from the file named by KEL_REGISTRY (the Windows
// registry export format: "[HKEY_LOCAL_MACHINE\...]" key lines, then
// "Name"="text" and "Name"=dword:0000000a values). Names compare without
// regard to case. An unset variable or an absent file is an empty registry.
// Every opened key sees the file as it is at each query.
//
// A value line is taken only when it is whole: a quoted name, "=", then a
// quoted text with nothing after it or "dword:" with exactly eight hex
// digits. Any other line under a key (a malformed value, a kind nobody here
// reads) is passed over: no call sees it, and a rewrite keeps it as it was.
// A name with a NUL in it makes its line malformed: no call could name it.
// Values are listed in file order; a name given twice keeps its first place
// and its last data. A value name is what it is in UTF-16, as a listing
// hands it out (bytes of the file that are no UTF-8 become U+FFFD): every
// name a listing gives reads and deletes its value, and names alike in
// UTF-16 are one value.
//
// A registry file that stands at the name but cannot be read as one (no
// permission to read it, not a regular file, more than 16 MiB) fails every
// call with ERROR_ACCESS_DENIED: it is never taken for an empty registry,
// and never rewritten.
//
// The file is parsed once and kept while it stays the same (the same device
// and inode, size and modification time); a changed file is read again.
//
// Writes rewrite the file whole: the new text goes to the temporary file
// "<registry file>.tmp" beside it, with the file's owner, group and mode,
// flushed to disk, which then replaces it by rename; the folder is flushed
// after the rename. A reader never sees half a file, and a rewrite changes
// nobody's access to it: a file whose owner and group the writer cannot
// give its new copy is not rewritten (ERROR_ACCESS_DENIED). A registry file
// that is a link stays one: the file it leads to is the one replaced. Each
// rewrite, from its read to its rename, holds an advisory lock (flock) on
// the file "<registry file>.lock" beside the file replaced, created when
// missing, so rewrites by several processes at once lose none of each
// other's changes. The lock file is never reached through a link: when it
// is a link, a folder, a pipe or anything else but a regular file, or it
// cannot be created or opened, the lock cannot be taken and a rewrite fails
// with ERROR_LOCK_FAILED, changing nothing. The temporary file is written
// only under the lock, so one that a writer killed meanwhile left is
// replaced by the next.
#pragma once
#include <memory>

#include "win/base.h"

struct HKEY__;
using HKEY = HKEY__*;
using REGSAM = DWORD;

inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_DWORD = 4;

// ERROR_FILE_NOT_FOUND for a key that does not exist; opening never creates.
// The key keeps the access asked for: reading values needs KEY_QUERY_VALUE,
// deleting them KEY_SET_VALUE (ERROR_ACCESS_DENIED otherwise).
KEL_PLATFORM_API LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM samDesired,
                                    HKEY* result);
// A REG_SZ value comes as UTF-16 with its terminating NUL. With data null
// only the size is reported; ERROR_MORE_DATA when *dataSize is too small.
KEL_PLATFORM_API LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type,
                                       BYTE* data, DWORD* dataSize);
// The value at `index` in file order: its name (in *nameSize characters of
// room, NUL included; the length without the NUL comes back), its type and
// data as RegQueryValueExW gives them. ERROR_NO_MORE_ITEMS past the last;
// ERROR_MORE_DATA when the name or the data does not fit.
KEL_PLATFORM_API LONG RegEnumValueW(HKEY key, DWORD index, char16_t* valueName, DWORD* nameSize,
                                    DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize);
// Removes every line of the value under the key (all its copies, if it is
// listed twice), leaving the rest of the file as it was.
KEL_PLATFORM_API LONG RegDeleteValueW(HKEY key, LPCWSTR valueName);
KEL_PLATFORM_API LONG RegCloseKey(HKEY key);

namespace win {

class Rewrite;

// Deletions of values that reach the registry file in one rewrite, for a
// program that deletes many values at once: the uninstaller's run.
// Begin takes the registry's lock and makes sure the file can be rewritten
// before the caller acts on anything; the lock is held until Commit, or
// until the owner goes, which drops what was not committed. Meanwhile every
// other rewrite of the registry waits, in this process too: a thread that
// holds one must not call RegDeleteValueW.
class KEL_PLATFORM_API RegistryDeletions {
 public:
  RegistryDeletions();
  ~RegistryDeletions();
  RegistryDeletions(const RegistryDeletions&) = delete;
  RegistryDeletions& operator=(const RegistryDeletions&) = delete;

  // 0 once the lock is held, the file read and its temporary file made (an
  // unset KEL_REGISTRY or an absent file is an empty registry: nothing to
  // lock); ERROR_LOCK_FAILED when the lock cannot be taken;
  // ERROR_ACCESS_DENIED when the file cannot be read, or rewritten with its
  // owner and group; the error of a failed file call otherwise.
  LONG Begin();
  // As RegDeleteValueW, for a key opened with KEY_SET_VALUE: the value
  // leaves the file at Commit; queries see it until then. A value deleted
  // already is not found. ERROR_INVALID_HANDLE outside Begin and Commit.
  LONG DeleteValue(HKEY key, LPCWSTR valueName);
  // Rewrites the file once without the values deleted (nothing to write
  // when there are none) and releases the lock.
  LONG Commit();

 private:
  std::unique_ptr<Rewrite> rewrite_;
};

}  // namespace win
