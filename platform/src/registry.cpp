#include "win/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "outside_file.h"
#include "win/errno_error.h"
#include "win/files.h"
#include "win/handles.h"
#include "win/text.h"

namespace win {
namespace {

// A line of the registry text, its line end included.
struct LineSpan {
  size_t begin;
  size_t end;
};

// What a value line gives.
struct ValueLine {
  std::string name;  // as the line spells it
  DWORD type;
  std::vector<BYTE> data;
};

// A value of a key. Its type and data are its last line's, read from the
// text when asked for, so the registry kept holds little beyond the text.
struct RegValue {
  std::string name;             // as the file first spells it
  std::vector<LineSpan> lines;  // every line that gives the value, in file order
};

struct RegKey {
  std::vector<RegValue> values;                       // in file order
  std::unordered_map<std::u16string, size_t> byName;  // by nameKey, the place in values
};
using RegistryKeys = std::map<std::string, RegKey>;  // by folded full key path

// The registry file as it was last read or written here.
struct Snapshot {
  FileStamp stamp;
  std::string text;
  RegistryKeys keys;
  // Whether a change to the file would change its stamp (see readRegistry).
  bool settled = false;
};

// Far above the registry of any machine this system serves.
constexpr size_t kMaxRegistryFile = size_t{16} << 20;

// Names compare without regard to the case of A-Z.
template <class Char>
std::basic_string<Char> fold(std::basic_string<Char> text) {
  for (Char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<Char>(c - 'A' + 'a');
  return text;
}

// A value name compares as the UTF-16 name a listing hands out, so whatever
// a listing gives (a name that is not valid UTF-8 included) reads and
// deletes that value; names that convert alike are one value.
std::u16string nameKey(std::u16string_view name) { return fold(std::u16string(name)); }
std::u16string nameKey(std::string_view fileName) { return fold(Utf8ToUtf16(fileName)); }

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A quoted text starting at `pos`; `pos` moves past the closing quote.
std::optional<std::string> quoted(std::string_view line, size_t& pos) {
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  std::string out;
  for (++pos; pos < line.size(); ++pos) {
    const size_t stop = std::min(line.find_first_of("\"\\", pos), line.size());
    out.append(line.substr(pos, stop - pos));
    pos = stop;
    if (pos == line.size()) break;
    if (line[pos] == '"') {
      ++pos;
      return out;
    }
    if (pos + 1 < line.size()) ++pos;  // an escaped character, or a last lone backslash
    out.push_back(line[pos]);
  }
  return std::nullopt;
}

std::optional<ValueLine> valueData(std::string_view text) {
  size_t pos = 0;
  if (auto s = quoted(text, pos)) {
    if (pos != text.size()) return std::nullopt;
    const std::u16string wide = Utf8ToUtf16(*s);
    std::vector<BYTE> data((wide.size() + 1) * 2);  // with the terminating NUL
    std::memcpy(data.data(), wide.data(), wide.size() * 2);
    return ValueLine{{}, REG_SZ, std::move(data)};
  }
  constexpr std::string_view kDword = "dword:";
  if (text.starts_with(kDword)) {
    std::string_view digits = text.substr(kDword.size());
    if (digits.size() != 8 || !std::all_of(digits.begin(), digits.end(), isHexDigit))
      return std::nullopt;
    auto v = static_cast<uint32_t>(std::strtoul(std::string(digits).c_str(), nullptr, 16));
    std::vector<BYTE> data(4);
    for (int i = 0; i < 4; ++i) data[i] = static_cast<BYTE>(v >> (8 * i));
    return ValueLine{{}, REG_DWORD, data};
  }
  return std::nullopt;
}

// A whole value line, or nothing (see the header for what is passed over).
std::optional<ValueLine> parseValueLine(std::string_view line) {
  size_t pos = 0;
  std::optional<std::string> name;
  if (line.starts_with("@")) {
    name = std::string();
    pos = 1;
  } else {
    name = quoted(line, pos);
  }
  // A name with a NUL in it could never be given back through the calls.
  if (!name || name->find('\0') != std::string::npos || pos >= line.size() || line[pos] != '=')
    return std::nullopt;
  auto value = valueData(line.substr(pos + 1));
  if (value) value->name = std::move(*name);
  return value;
}

// The folded key path of a "[...]" line.
std::optional<std::string> keyLinePath(std::string_view line) {
  if (line.size() < 2 || !line.starts_with("[") || !line.ends_with("]")) return std::nullopt;
  return fold(std::string(line.substr(1, line.size() - 2)));
}

// The line at `span` without its LF or CRLF end.
std::string_view lineAt(std::string_view text, LineSpan span) {
  std::string_view line = text.substr(span.begin, span.end - span.begin);
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Calls `visit(span, line)` for each line of `text`: its span, the line end
// included, and the line without its end.
template <class Visit>
void forEachLine(std::string_view text, Visit visit) {
  for (size_t begin = 0; begin < text.size();) {
    const size_t newline = text.find('\n', begin);
    const LineSpan span{begin, newline == std::string_view::npos ? text.size() : newline + 1};
    visit(span, lineAt(text, span));
    begin = span.end;
  }
}

// A name given again keeps its first place and takes the new line's data.
void setValue(RegKey& key, std::string name, LineSpan line) {
  auto [at, fresh] = key.byName.try_emplace(nameKey(name), key.values.size());
  if (fresh)
    key.values.push_back({std::move(name), {line}});
  else
    key.values[at->second].lines.push_back(line);
}

// The value's type and data: its last line's, which parsed when it was read.
ValueLine valueOf(const Snapshot& registry, const RegValue& value) {
  return *parseValueLine(lineAt(registry.text, value.lines.back()));
}

RegistryKeys parseRegistry(std::string_view text) {
  RegistryKeys keys;
  RegKey* key = nullptr;  // the key the lines lie under; none before the first
  forEachLine(text, [&](LineSpan span, std::string_view line) {
    if (auto path = keyLinePath(line)) {
      key = path->empty() ? nullptr : &keys[*path];
    } else if (key != nullptr) {
      if (auto value = parseValueLine(line)) setValue(*key, std::move(value->name), span);
    }
  });
  return keys;
}

const char* registryFileName() {
  const char* path = std::getenv("KEL_REGISTRY");
  return path == nullptr || *path == 0 ? nullptr : path;
}

// File times move in ticks of the kernel's coarse clock (up to 10 ms), so a
// file changed in place twice within a tick, to the same size, keeps its
// stamp. A file read within a margin of its last change is therefore read
// again at the next call, until it is read once it is older than that.
constexpr int64_t kFileClockMarginNs = 50'000'000;

// Nothing when the file cannot be read whole: a pipe, a device or a file
// past the cap is no registry, and is never rewritten.
std::optional<Snapshot> readRegistry(const char* path) {
  const int64_t readAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  Snapshot read;
  if (ReadRegularFileStamped(path, kMaxRegistryFile, read.text, read.stamp) != ERROR_SUCCESS)
    return std::nullopt;
  read.keys = parseRegistry(read.text);
  const int64_t changedAt = read.stamp.seconds * 1'000'000'000 + read.stamp.nanoseconds;
  read.settled = changedAt < readAt - kFileClockMarginNs;
  return read;
}

// `text` without the lines `gone` (in file order).
std::string withoutLines(std::string_view text, const std::vector<LineSpan>& gone) {
  std::string kept;
  kept.reserve(text.size());
  size_t from = 0;
  for (const LineSpan& line : gone) {
    kept.append(text.substr(from, line.begin - from));
    from = line.end;
  }
  kept.append(text.substr(from));
  return kept;
}

// Every line's span as it stands once `gone` (in file order) is cut out.
void shiftLines(RegistryKeys& keys, const std::vector<LineSpan>& gone) {
  std::vector<size_t> cutBefore{0};  // bytes cut before the end of gone[i - 1]
  for (const LineSpan& line : gone) cutBefore.push_back(cutBefore.back() + line.end - line.begin);
  auto cut = [&](size_t at) {
    auto after = std::upper_bound(gone.begin(), gone.end(), at,
                                  [](size_t pos, const LineSpan& line) { return pos < line.end; });
    return cutBefore[static_cast<size_t>(after - gone.begin())];
  };
  for (auto& [path, key] : keys)
    for (RegValue& value : key.values)
      for (LineSpan& line : value.lines) {
        const size_t by = cut(line.begin);
        line.begin -= by;
        line.end -= by;
      }
}

// The values a rewrite deletes: by folded key path, their names.
using DeletedNames = std::map<std::string, std::unordered_set<std::u16string>>;

// Every line of the values `names` holds, in file order.
std::vector<LineSpan> linesOf(const Snapshot& registry, const DeletedNames& names) {
  std::vector<LineSpan> lines;
  for (const auto& [path, inKey] : names) {
    const auto key = registry.keys.find(path);
    if (key == registry.keys.end()) continue;
    for (const std::u16string& name : inKey)
      if (const auto at = key->second.byName.find(name); at != key->second.byName.end()) {
        const std::vector<LineSpan>& own = key->second.values[at->second].lines;
        lines.insert(lines.end(), own.begin(), own.end());
      }
  }
  std::ranges::sort(lines, {}, &LineSpan::begin);
  return lines;
}

// Removes the values `names` from `key`; the others keep their order.
void eraseValues(RegKey& key, const std::unordered_set<std::u16string>& names) {
  std::vector<size_t> erased;
  for (const std::u16string& name : names)
    if (const auto at = key.byName.find(name); at != key.byName.end()) {
      erased.push_back(at->second);
      key.byName.erase(at);
    }
  std::ranges::sort(erased);
  for (auto& [name, place] : key.byName)
    place -= static_cast<size_t>(std::ranges::lower_bound(erased, place) - erased.begin());
  size_t kept = 0;
  for (size_t i = 0, next = 0; i < key.values.size(); ++i) {
    if (next < erased.size() && erased[next] == i) {
      ++next;
    } else {
      if (kept != i) key.values[kept] = std::move(key.values[i]);
      ++kept;
    }
  }
  key.values.resize(kept);
}

// The registry file parsed once while it stays the same: each call looks
// at the file's stamp, and reads and parses it again only when it changed.
// Its lock is held only while the parsed registry is used, never across an
// open or a read of the file.
class RegistryCache {
 public:
  // `use(snapshot)` with the registry as the file holds it now, and what it
  // returns. No file named, or none at the name, is an empty registry. A
  // file that stands there but cannot be read as a registry (without
  // permission, not a regular file, past the cap) is ERROR_ACCESS_DENIED
  // and `use` is not called: no reader takes it for an empty registry.
  template <class Use>
  LONG With(Use use) {
    static const Snapshot kEmpty;
    const char* path = registryFileName();
    if (path == nullptr) return use(kEmpty);
    struct stat64 info {};
    if (::stat64(path, &info) != 0)
      return errno == ENOENT || errno == ENOTDIR ? use(kEmpty) : ERROR_ACCESS_DENIED;
    if (!S_ISREG(info.st_mode)) return ERROR_ACCESS_DENIED;
    {
      std::lock_guard guard(lock_);
      if (snapshot_ && snapshot_->settled && snapshot_->stamp == StampOf(info))
        return use(*snapshot_);
    }
    std::optional<Snapshot> read = readRegistry(path);
    if (!read) return ERROR_ACCESS_DENIED;
    std::lock_guard guard(lock_);
    snapshot_ = std::move(read);
    return use(*snapshot_);
  }

  // The file went from `before` to `after` by this process's rewrite, which
  // took out `gone` (in file order), the lines of the values `names`: the
  // registry kept follows it, unless it was read again meanwhile. The new
  // file is this process's own, made under the registry's lock, and every
  // later rewrite here replaces it with another: its stamp settles at once.
  void Rewritten(const FileStamp& before, const FileStamp& after, std::string text,
                 const DeletedNames& names, const std::vector<LineSpan>& gone) {
    std::lock_guard guard(lock_);
    if (!snapshot_ || snapshot_->stamp != before) return;
    for (const auto& [path, inKey] : names)
      if (const auto key = snapshot_->keys.find(path); key != snapshot_->keys.end())
        eraseValues(key->second, inKey);
    shiftLines(snapshot_->keys, gone);
    snapshot_->text = std::move(text);
    snapshot_->stamp = after;
    snapshot_->settled = true;
  }

 private:
  std::mutex lock_;
  std::optional<Snapshot> snapshot_;
};

RegistryCache& registryCache() {
  static RegistryCache* cache = new RegistryCache;  // usable from threads still running at exit
  return *cache;
}

// Flushes the folder that holds `path`, so that a rename in it outlasts a crash.
DWORD flushFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  const Descriptor handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle.valid() || ::fsync(handle.get()) != 0) return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

}  // namespace

// A rewrite of the registry file: the values it deletes are gathered, then
// the file is replaced once by its text without their lines. Every rewrite,
// in every process, holds an advisory lock on a file beside the registry
// file's target from its read to its rename, so no two rewrites start from
// the same text. Reading needs no lock: a reader sees the old file or the
// new one, never half of one.
class Rewrite {
 public:
  Rewrite() = default;
  Rewrite(const Rewrite&) = delete;
  Rewrite& operator=(const Rewrite&) = delete;
  ~Rewrite() {
    if (tempMade_) ::unlink(tempPath().c_str());
  }

  // Takes the lock on a file that reads whole. No file named, or none at
  // the name, is an empty registry: nothing to lock or delete.
  // ERROR_ACCESS_DENIED when the file is no regular file or cannot be read,
  // whoever could take the lock; ERROR_LOCK_FAILED when the lock cannot be
  // taken.
  LONG Lock() {
    const char* path = registryFileName();
    if (path == nullptr) return ERROR_SUCCESS;
    if (LONG rc = registryCache().With([](const Snapshot&) -> LONG { return ERROR_SUCCESS; }))
      return rc;
    if (DWORD rc = FindWriteTarget(path, target_))
      return static_cast<LONG>(rc == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : rc);
    if (!target_.object.valid()) return ERROR_SUCCESS;
    Descriptor lock;
    if (OpenRegularOrNew((target_.path + ".lock").c_str(), O_RDONLY, lock, Links::Refuse) != 0)
      return ERROR_LOCK_FAILED;
    while (::flock(lock.get(), LOCK_EX) != 0)
      if (errno != EINTR) return ERROR_LOCK_FAILED;
    lock_ = std::move(lock);
    return ERROR_SUCCESS;
  }

  // Makes the temporary file the new text goes to, beside the file and with
  // its owner, group and mode, so that a rewrite changes nobody's access to
  // the registry; a file whose owner cannot be kept is not rewritten. Only
  // the holder of the lock writes the temporary file, so its name is fixed,
  // and one that a writer killed meanwhile left is replaced.
  LONG Prepare() {
    if (!lock_.valid() || tempMade_) return ERROR_SUCCESS;
    const std::string temp = tempPath();
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
      return static_cast<LONG>(ErrorFromErrno(errno));
    temp_ = Descriptor(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600));
    if (!temp_.valid()) return static_cast<LONG>(ErrorFromErrno(errno));
    tempMade_ = true;
    struct stat64 info {};
    if (::lstat64(target_.path.c_str(), &info) != 0 ||
        ::fchown(temp_.get(), info.st_uid, info.st_gid) != 0 ||
        ::fchmod(temp_.get(), info.st_mode & 07777) != 0)
      return static_cast<LONG>(ErrorFromErrno(errno));
    return ERROR_SUCCESS;
  }

  // Gathers the value: ERROR_FILE_NOT_FOUND when the file holds no such
  // value, or it is gathered already.
  LONG Delete(const std::string& keyPath, const std::u16string& name) {
    if (!lock_.valid()) return ERROR_FILE_NOT_FOUND;
    return registryCache().With([&](const Snapshot& registry) -> LONG {
      const auto key = registry.keys.find(keyPath);
      if (key == registry.keys.end() || !key->second.byName.contains(name))
        return ERROR_FILE_NOT_FOUND;
      return names_[keyPath].insert(name).second ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
  }

  // Replaces the file once by its text without the values gathered; no
  // write when there are none.
  LONG Commit() {
    if (names_.empty()) return ERROR_SUCCESS;
    FileStamp before;
    std::vector<LineSpan> gone;
    std::string text;
    if (LONG rc = registryCache().With([&](const Snapshot& registry) -> LONG {
          before = registry.stamp;
          gone = linesOf(registry, names_);
          text = withoutLines(registry.text, gone);
          return ERROR_SUCCESS;
        }))
      return rc;
    FileStamp after;
    if (LONG rc = replaceFile(text, after)) return rc;
    registryCache().Rewritten(before, after, std::move(text), names_, gone);
    names_.clear();
    return static_cast<LONG>(flushFolder(target_.path));
  }

 private:
  std::string tempPath() const { return target_.path + ".tmp"; }

  // The temporary file written, flushed and renamed over the file. `written`
  // is the new file's stamp.
  LONG replaceFile(const std::string& text, FileStamp& written) {
    if (LONG rc = Prepare()) return rc;
    struct stat64 info {};
    DWORD error = WriteAll(temp_.get(), text);
    if (error == 0 && ::fsync(temp_.get()) != 0) error = ErrorFromErrno(errno);
    if (error == 0 && ::fstat64(temp_.get(), &info) != 0) error = ErrorFromErrno(errno);
    if (::close(temp_.release()) != 0 && error == 0) error = ErrorFromErrno(errno);
    if (error == 0 && ::rename(tempPath().c_str(), target_.path.c_str()) != 0)
      error = ErrorFromErrno(errno);
    if (error != 0) return static_cast<LONG>(error);
    tempMade_ = false;
    written = StampOf(info);
    return ERROR_SUCCESS;
  }

  WriteTarget target_;
  Descriptor lock_;
  Descriptor temp_;
  bool tempMade_ = false;
  DeletedNames names_;
};

namespace {

class KeyObject final : public KernelObject {
 public:
  KeyObject(std::string p, REGSAM s) : path(std::move(p)), access(s) {}
  const std::string path;  // folded
  const REGSAM access;
};

struct OpenKey {
  std::string path;
  REGSAM access;
};

std::optional<OpenKey> openKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return OpenKey{"hkey_local_machine", KEY_ALL_ACCESS};
  auto object = LookupHandleAs<KeyObject>(reinterpret_cast<HANDLE>(key));
  if (!object) return std::nullopt;
  return OpenKey{object->path, object->access};
}

// A key exists when it or a key below it is listed, as parents are implied.
// Keys below it sort together after "path\", wherever keys that only begin
// like it ("path 2", "path-x") sort.
bool keyExists(const RegistryKeys& keys, const std::string& path) {
  if (keys.contains(path)) return true;
  const std::string below = path + "\\";
  auto it = keys.lower_bound(below);
  return it != keys.end() && it->first.starts_with(below);
}

// The folded path of the key a deletion names, or why no value can be
// deleted through it.
LONG keyToDeleteIn(HKEY key, std::string& path) {
  auto open = openKey(key);
  if (!open) return ERROR_INVALID_HANDLE;
  if ((open->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  path = std::move(open->path);
  return ERROR_SUCCESS;
}

std::string narrowName(LPCWSTR name) { return name == nullptr ? std::string() : Utf16ToUtf8(name); }
std::u16string_view wideName(LPCWSTR name) { return name == nullptr ? u"" : name; }

LONG copyData(const Snapshot& registry, const RegValue& stored, DWORD* type, BYTE* data,
              DWORD* dataSize) {
  if (type == nullptr && dataSize == nullptr) return ERROR_SUCCESS;
  const ValueLine value = valueOf(registry, stored);
  if (type != nullptr) *type = value.type;
  if (dataSize == nullptr) return ERROR_SUCCESS;
  auto needed = static_cast<DWORD>(value.data.size());
  DWORD room = *dataSize;
  *dataSize = needed;
  if (data == nullptr) return ERROR_SUCCESS;
  if (room < needed) return ERROR_MORE_DATA;
  std::memcpy(data, value.data.data(), needed);
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace win

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM samDesired, HKEY* result) {
  auto parent = win::openKey(key);
  if (!parent) return ERROR_INVALID_HANDLE;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  std::string sub = win::fold(win::narrowName(subKey));
  while (sub.ends_with("\\")) sub.pop_back();
  std::string path = sub.empty() ? parent->path : parent->path + "\\" + sub;
  if (LONG rc = win::registryCache().With([&](const win::Snapshot& r) -> LONG {
        return win::keyExists(r.keys, path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
      }))
    return rc;
  *result =
      reinterpret_cast<HKEY>(win::InsertHandle(std::make_shared<win::KeyObject>(path, samDesired)));
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD*, DWORD* type, BYTE* data,
                      DWORD* dataSize) {
  auto open = win::openKey(key);
  if (!open) return ERROR_INVALID_HANDLE;
  if ((open->access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  const std::u16string name = win::nameKey(win::wideName(valueName));
  return win::registryCache().With([&](const win::Snapshot& r) -> LONG {
    const auto keyIt = r.keys.find(open->path);
    if (keyIt == r.keys.end()) return ERROR_FILE_NOT_FOUND;
    const auto at = keyIt->second.byName.find(name);
    if (at == keyIt->second.byName.end()) return ERROR_FILE_NOT_FOUND;
    return win::copyData(r, keyIt->second.values[at->second], type, data, dataSize);
  });
}

LONG RegEnumValueW(HKEY key, DWORD index, char16_t* valueName, DWORD* nameSize, DWORD*, DWORD* type,
                   BYTE* data, DWORD* dataSize) {
  auto open = win::openKey(key);
  if (!open) return ERROR_INVALID_HANDLE;
  if ((open->access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (valueName == nullptr || nameSize == nullptr || (data != nullptr && dataSize == nullptr))
    return ERROR_INVALID_PARAMETER;
  return win::registryCache().With([&](const win::Snapshot& r) -> LONG {
    const auto keyIt = r.keys.find(open->path);
    if (keyIt == r.keys.end() || index >= keyIt->second.values.size()) return ERROR_NO_MORE_ITEMS;
    const win::RegValue& value = keyIt->second.values[index];
    const std::u16string name = win::Utf8ToUtf16(value.name);
    if (*nameSize <= name.size()) return ERROR_MORE_DATA;
    std::copy(name.begin(), name.end(), valueName);
    valueName[name.size()] = 0;
    *nameSize = static_cast<DWORD>(name.size());
    return win::copyData(r, value, type, data, dataSize);
  });
}

LONG RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  std::string path;
  if (LONG rc = win::keyToDeleteIn(key, path)) return rc;
  win::Rewrite rewrite;
  if (LONG rc = rewrite.Lock()) return rc;
  if (LONG rc = rewrite.Delete(path, win::nameKey(win::wideName(valueName)))) return rc;
  return rewrite.Commit();
}

LONG RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  if (!win::LookupHandleAs<win::KeyObject>(reinterpret_cast<HANDLE>(key)))
    return ERROR_INVALID_HANDLE;
  return CloseHandle(reinterpret_cast<HANDLE>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace win {

RegistryDeletions::RegistryDeletions() = default;
RegistryDeletions::~RegistryDeletions() = default;

LONG RegistryDeletions::Begin() {
  auto rewrite = std::make_unique<Rewrite>();
  if (LONG rc = rewrite->Lock()) return rc;
  if (LONG rc = rewrite->Prepare()) return rc;
  rewrite_ = std::move(rewrite);
  return ERROR_SUCCESS;
}

LONG RegistryDeletions::DeleteValue(HKEY key, LPCWSTR valueName) {
  if (!rewrite_) return ERROR_INVALID_HANDLE;
  std::string path;
  if (LONG rc = keyToDeleteIn(key, path)) return rc;
  return rewrite_->Delete(path, nameKey(wideName(valueName)));
}

LONG RegistryDeletions::Commit() {
  if (!rewrite_) return ERROR_INVALID_HANDLE;
  const LONG rc = rewrite_->Commit();
  rewrite_.reset();
  return rc;
}

}  // namespace win
