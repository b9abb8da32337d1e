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

// Nothing when the file is absent or cannot be read whole: a pipe, a device
// or a file past the cap is no registry, and is never rewritten.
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

void eraseValue(RegKey& key, const std::u16string& name) {
  const auto at = key.byName.find(name);
  const size_t index = at->second;
  key.byName.erase(at);
  key.values.erase(key.values.begin() + static_cast<std::ptrdiff_t>(index));
  for (auto& [other, place] : key.byName)
    if (place > index) --place;
}

// The registry file parsed once while it stays the same: each call looks
// at the file's stamp, and reads and parses it again only when it changed.
// Its lock is held only while the parsed registry is used, never across an
// open or a read of the file.
class RegistryCache {
 public:
  // `use(snapshot)` with the registry as the file holds it now; an absent or
  // unreadable file is an empty registry.
  template <class Use>
  auto With(Use use) {
    static const Snapshot kEmpty;
    const char* path = registryFileName();
    struct stat64 info {};
    if (path == nullptr || ::stat64(path, &info) != 0) return use(kEmpty);
    {
      std::lock_guard guard(lock_);
      if (snapshot_ && snapshot_->settled && snapshot_->stamp == StampOf(info))
        return use(*snapshot_);
    }
    std::optional<Snapshot> read = readRegistry(path);
    if (!read) return use(kEmpty);
    std::lock_guard guard(lock_);
    snapshot_ = std::move(read);
    return use(*snapshot_);
  }

  // The file went from `before` to `after` by this process's deletion of a
  // value: the registry kept follows it, unless it was read again meanwhile.
  // The new file is this process's own, made under the registry's lock, and
  // every later rewrite here replaces it with another: its stamp settles at
  // once.
  void Deleted(const FileStamp& before, const FileStamp& after, std::string text,
               const std::string& keyPath, const std::u16string& name,
               const std::vector<LineSpan>& gone) {
    std::lock_guard guard(lock_);
    if (!snapshot_ || snapshot_->stamp != before) return;
    eraseValue(snapshot_->keys.at(keyPath), name);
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

// Replaces the registry file at `target` by `text`: a temporary file beside
// it, flushed to disk, then renamed over it. `written` is the new file's
// stamp.
LONG writeRegistryText(const WriteTarget& target, const std::string& text, FileStamp& written) {
  std::string temp = target.path + ".XXXXXX";
  Descriptor file(mkostemp(temp.data(), O_CLOEXEC));
  if (!file.valid()) return static_cast<LONG>(ErrorFromErrno(errno));
  struct stat64 info {};
  if (::fstat64(target.object.get(), &info) == 0) fchmod(file.get(), info.st_mode & 07777);
  DWORD error = WriteAll(file.get(), text);
  if (error == 0 && fsync(file.get()) != 0) error = ErrorFromErrno(errno);
  if (error == 0 && ::fstat64(file.get(), &info) != 0) error = ErrorFromErrno(errno);
  if (close(file.release()) != 0 && error == 0) error = ErrorFromErrno(errno);
  if (error == 0 && rename(temp.c_str(), target.path.c_str()) != 0) error = ErrorFromErrno(errno);
  if (error != 0) {
    unlink(temp.c_str());
    return static_cast<LONG>(error);
  }
  written = StampOf(info);
  return ERROR_SUCCESS;
}

// Every rewrite, in every process, holds an advisory lock on a file beside
// the registry file's target, from its read to its rename, so no two
// rewrites both start from the same text. Reading needs no lock: a reader
// sees the old file or the new one, never half of one.
DWORD lockRegistry(const std::string& registry, Descriptor& lock) {
  if (DWORD rc = OpenRegularOrNew((registry + ".lock").c_str(), O_RDONLY, lock)) return rc;
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

// What deleting a value makes of the registry text.
struct Deletion {
  FileStamp before;
  std::vector<LineSpan> gone;
  std::string text;
};

LONG deleteValue(const std::string& keyPath, const std::u16string& name) {
  const char* path = registryFileName();
  if (path == nullptr) return ERROR_FILE_NOT_FOUND;
  WriteTarget target;
  if (DWORD rc = FindWriteTarget(path, target)) return static_cast<LONG>(rc);
  if (!target.object.valid()) return ERROR_FILE_NOT_FOUND;
  Descriptor lock;
  if (DWORD rc = lockRegistry(target.path, lock)) return static_cast<LONG>(rc);
  RegistryCache& cache = registryCache();
  Deletion deletion;
  const bool found = cache.With([&](const Snapshot& registry) {
    const auto key = registry.keys.find(keyPath);
    if (key == registry.keys.end()) return false;
    const auto value = key->second.byName.find(name);
    if (value == key->second.byName.end()) return false;
    deletion.before = registry.stamp;
    deletion.gone = key->second.values[value->second].lines;
    deletion.text = withoutLines(registry.text, deletion.gone);
    return true;
  });
  if (!found) return ERROR_FILE_NOT_FOUND;
  FileStamp after;
  if (LONG rc = writeRegistryText(target, deletion.text, after)) return rc;
  cache.Deleted(deletion.before, after, std::move(deletion.text), keyPath, name, deletion.gone);
  return ERROR_SUCCESS;
}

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
  const bool exists = win::registryCache().With(
      [&](const win::Snapshot& r) { return win::keyExists(r.keys, path); });
  if (!exists) return ERROR_FILE_NOT_FOUND;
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
  auto open = win::openKey(key);
  if (!open) return ERROR_INVALID_HANDLE;
  if ((open->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return win::deleteValue(open->path, win::nameKey(win::wideName(valueName)));
}

LONG RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  if (!win::LookupHandleAs<win::KeyObject>(reinterpret_cast<HANDLE>(key)))
    return ERROR_INVALID_HANDLE;
  return CloseHandle(reinterpret_cast<HANDLE>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
