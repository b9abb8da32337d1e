#include "win/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win/errno_error.h"
#include "win/files.h"
#include "win/handles.h"
#include "win/text.h"

namespace win {
namespace {

struct RegValue {
  std::string name;  // as the file spells it
  DWORD type;
  std::vector<BYTE> data;
};
using KeyValues = std::vector<RegValue>;                // in file order
using RegistryFile = std::map<std::string, KeyValues>;  // by folded full key path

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
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c == '\\' && pos + 1 < line.size()) c = line[++pos];
    out.push_back(c);
  }
  return std::nullopt;
}

std::optional<RegValue> valueData(std::string_view text) {
  size_t pos = 0;
  if (auto s = quoted(text, pos)) {
    if (pos != text.size()) return std::nullopt;
    std::u16string wide = Utf8ToUtf16(*s);
    wide.push_back(0);
    const auto* bytes = reinterpret_cast<const BYTE*>(wide.data());
    return RegValue{{}, REG_SZ, std::vector<BYTE>(bytes, bytes + wide.size() * 2)};
  }
  constexpr std::string_view kDword = "dword:";
  if (text.starts_with(kDword)) {
    std::string_view digits = text.substr(kDword.size());
    if (digits.size() != 8 || !std::all_of(digits.begin(), digits.end(), isHexDigit))
      return std::nullopt;
    auto v = static_cast<uint32_t>(std::strtoul(std::string(digits).c_str(), nullptr, 16));
    std::vector<BYTE> data(4);
    for (int i = 0; i < 4; ++i) data[i] = static_cast<BYTE>(v >> (8 * i));
    return RegValue{{}, REG_DWORD, data};
  }
  return std::nullopt;
}

// A whole value line, or nothing (see the header for what is passed over).
std::optional<RegValue> parseValueLine(std::string_view line) {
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

std::string_view withoutCr(std::string_view line) {
  return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

// Calls `visit(line, keyPath)` for each line of `text` (line without its
// end; keyPath the folded key it lies under, empty before the first key).
template <class Visit>
void forEachLine(std::string_view text, Visit visit) {
  std::string key;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view whole = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(whole.size());
    std::string_view line =
        withoutCr(whole.ends_with('\n') ? whole.substr(0, whole.size() - 1) : whole);
    if (auto path = keyLinePath(line)) key = *path;
    visit(whole, line, key);
  }
}

const char* registryFileName() {
  const char* path = std::getenv("KEL_REGISTRY");
  return path == nullptr || *path == 0 ? nullptr : path;
}

// Nothing when the file is absent or cannot be read whole: a pipe, a device
// or a file past the cap is no registry, and is never rewritten.
std::optional<std::string> readRegistryText() {
  const char* path = registryFileName();
  if (path == nullptr) return std::nullopt;
  std::string text;
  if (ReadRegularFile(path, kMaxRegistryFile, text) != ERROR_SUCCESS) return std::nullopt;
  return text;
}

void setValue(KeyValues& values, RegValue value) {
  const std::u16string name = nameKey(value.name);
  for (RegValue& existing : values) {
    if (nameKey(existing.name) == name) {
      existing.type = value.type;
      existing.data = std::move(value.data);
      return;
    }
  }
  values.push_back(std::move(value));
}

RegistryFile loadRegistry() {
  RegistryFile file;
  auto text = readRegistryText();
  if (!text) return file;
  forEachLine(*text, [&](std::string_view, std::string_view line, const std::string& key) {
    if (auto path = keyLinePath(line)) {
      file[*path];
    } else if (!key.empty()) {
      if (auto value = parseValueLine(line)) setValue(file[key], std::move(*value));
    }
  });
  return file;
}

const RegValue* findValue(const KeyValues& values, const std::u16string& name) {
  for (const RegValue& value : values)
    if (nameKey(value.name) == name) return &value;
  return nullptr;
}

// Replaces the registry file by `text`: a temporary file beside it, flushed
// to disk, then renamed over it.
LONG writeRegistryText(const std::string& text) {
  const char* path = registryFileName();
  if (path == nullptr) return ERROR_FILE_NOT_FOUND;
  std::string temp = std::string(path) + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return static_cast<LONG>(ErrorFromErrno(errno));
  struct stat old {};
  if (stat(path, &old) == 0) fchmod(fd, old.st_mode & 07777);
  int error = 0;
  for (size_t done = 0; done < text.size() && error == 0;) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (n == 0 || errno != EINTR)
      error = n == 0 ? EIO : errno;
  }
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temp.c_str(), path) != 0) error = errno;
  if (error != 0) {
    unlink(temp.c_str());
    return static_cast<LONG>(ErrorFromErrno(error));
  }
  return ERROR_SUCCESS;
}

// One writer at a time, so two deletions cannot each rewrite the text they read.
std::mutex& writeLock() {
  static std::mutex lock;
  return lock;
}

LONG deleteValueLines(const std::string& keyPath, const std::u16string& name) {
  std::lock_guard guard(writeLock());
  auto text = readRegistryText();
  if (!text) return ERROR_FILE_NOT_FOUND;
  std::string kept;
  bool removed = false;
  forEachLine(*text, [&](std::string_view whole, std::string_view line, const std::string& key) {
    if (key == keyPath && !keyLinePath(line)) {
      auto value = parseValueLine(line);
      if (value && nameKey(value->name) == name) {
        removed = true;
        return;
      }
    }
    kept.append(whole);
  });
  if (!removed) return ERROR_FILE_NOT_FOUND;
  return writeRegistryText(kept);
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
bool keyExists(const RegistryFile& file, const std::string& path) {
  auto it = file.lower_bound(path);
  return it != file.end() && (it->first == path || it->first.starts_with(path + "\\"));
}

std::string narrowName(LPCWSTR name) { return name == nullptr ? std::string() : Utf16ToUtf8(name); }
std::u16string_view wideName(LPCWSTR name) { return name == nullptr ? u"" : name; }

LONG copyData(const RegValue& value, DWORD* type, BYTE* data, DWORD* dataSize) {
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
  if (!win::keyExists(win::loadRegistry(), path)) return ERROR_FILE_NOT_FOUND;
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
  win::RegistryFile file = win::loadRegistry();
  auto keyIt = file.find(open->path);
  if (keyIt == file.end()) return ERROR_FILE_NOT_FOUND;
  const win::RegValue* value =
      win::findValue(keyIt->second, win::nameKey(win::wideName(valueName)));
  if (value == nullptr) return ERROR_FILE_NOT_FOUND;
  return win::copyData(*value, type, data, dataSize);
}

LONG RegEnumValueW(HKEY key, DWORD index, char16_t* valueName, DWORD* nameSize, DWORD*, DWORD* type,
                   BYTE* data, DWORD* dataSize) {
  auto open = win::openKey(key);
  if (!open) return ERROR_INVALID_HANDLE;
  if ((open->access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (valueName == nullptr || nameSize == nullptr || (data != nullptr && dataSize == nullptr))
    return ERROR_INVALID_PARAMETER;
  win::RegistryFile file = win::loadRegistry();
  auto keyIt = file.find(open->path);
  if (keyIt == file.end() || index >= keyIt->second.size()) return ERROR_NO_MORE_ITEMS;
  const win::RegValue& value = keyIt->second[index];
  std::u16string name = win::Utf8ToUtf16(value.name);
  if (*nameSize <= name.size()) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), valueName);
  valueName[name.size()] = 0;
  *nameSize = static_cast<DWORD>(name.size());
  return win::copyData(value, type, data, dataSize);
}

LONG RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  auto open = win::openKey(key);
  if (!open) return ERROR_INVALID_HANDLE;
  if ((open->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return win::deleteValueLines(open->path, win::nameKey(win::wideName(valueName)));
}

LONG RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  if (!win::LookupHandleAs<win::KeyObject>(reinterpret_cast<HANDLE>(key)))
    return ERROR_INVALID_HANDLE;
  return CloseHandle(reinterpret_cast<HANDLE>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
