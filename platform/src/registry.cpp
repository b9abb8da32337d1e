#include "win/registry.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "win/handles.h"
#include "win/text.h"

namespace win {
namespace {

struct RegValue {
  DWORD type;
  std::vector<BYTE> data;
};
using KeyValues = std::map<std::string, RegValue>;      // by folded name
using RegistryFile = std::map<std::string, KeyValues>;  // by folded full key path

std::string fold(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A quoted text starting at `pos`; `pos` moves past the closing quote.
std::optional<std::string> quoted(const std::string& line, size_t& pos) {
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

std::optional<RegValue> valueData(const std::string& text) {
  size_t pos = 0;
  if (auto s = quoted(text, pos)) {
    std::u16string wide = Utf8ToUtf16(*s);
    wide.push_back(0);
    const auto* bytes = reinterpret_cast<const BYTE*>(wide.data());
    return RegValue{REG_SZ, std::vector<BYTE>(bytes, bytes + wide.size() * 2)};
  }
  if (text.starts_with("dword:") && text.size() == 14) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str() + 6, &end, 16);
    if (*end != 0) return std::nullopt;
    std::vector<BYTE> data(4);
    for (int i = 0; i < 4; ++i) data[i] = static_cast<BYTE>(v >> (8 * i));
    return RegValue{REG_DWORD, data};
  }
  return std::nullopt;  // kinds no caller reads here are passed over
}

void parseValueLine(const std::string& line, KeyValues& values) {
  size_t pos = 0;
  std::optional<std::string> name;
  if (line.starts_with("@")) {
    name = std::string();
    pos = 1;
  } else {
    name = quoted(line, pos);
  }
  if (!name || pos >= line.size() || line[pos] != '=') return;
  if (auto value = valueData(line.substr(pos + 1))) values[fold(*name)] = std::move(*value);
}

RegistryFile loadRegistry() {
  RegistryFile file;
  const char* path = std::getenv("KEL_REGISTRY");
  if (path == nullptr || *path == 0) return file;
  std::ifstream in(path);
  KeyValues* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[") && line.ends_with("]")) {
      current = &file[fold(line.substr(1, line.size() - 2))];
    } else if (current != nullptr) {
      parseValueLine(line, *current);
    }
  }
  return file;
}

class KeyObject final : public KernelObject {
 public:
  explicit KeyObject(std::string p) : path(std::move(p)) {}
  const std::string path;  // folded
};

std::optional<std::string> keyPath(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return std::string("hkey_local_machine");
  auto object = LookupHandleAs<KeyObject>(reinterpret_cast<HANDLE>(key));
  if (!object) return std::nullopt;
  return object->path;
}

// A key exists when it or a key below it is listed, as parents are implied.
bool keyExists(const RegistryFile& file, const std::string& path) {
  auto it = file.lower_bound(path);
  return it != file.end() && (it->first == path || it->first.starts_with(path + "\\"));
}

std::string narrowName(LPCWSTR name) { return name == nullptr ? std::string() : Utf16ToUtf8(name); }

}  // namespace
}  // namespace win

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, HKEY* result) {
  auto parent = win::keyPath(key);
  if (!parent) return ERROR_INVALID_HANDLE;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  std::string sub = win::fold(win::narrowName(subKey));
  while (sub.ends_with("\\")) sub.pop_back();
  std::string path = sub.empty() ? *parent : *parent + "\\" + sub;
  if (!win::keyExists(win::loadRegistry(), path)) return ERROR_FILE_NOT_FOUND;
  *result = reinterpret_cast<HKEY>(win::InsertHandle(std::make_shared<win::KeyObject>(path)));
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD*, DWORD* type, BYTE* data,
                      DWORD* dataSize) {
  auto path = win::keyPath(key);
  if (!path) return ERROR_INVALID_HANDLE;
  if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  win::RegistryFile file = win::loadRegistry();
  auto keyIt = file.find(*path);
  if (keyIt == file.end()) return ERROR_FILE_NOT_FOUND;
  auto valueIt = keyIt->second.find(win::fold(win::narrowName(valueName)));
  if (valueIt == keyIt->second.end()) return ERROR_FILE_NOT_FOUND;
  const win::RegValue& value = valueIt->second;
  if (type != nullptr) *type = value.type;
  if (dataSize == nullptr) return ERROR_SUCCESS;
  DWORD needed = static_cast<DWORD>(value.data.size());
  DWORD room = *dataSize;
  *dataSize = needed;
  if (data == nullptr) return ERROR_SUCCESS;
  if (room < needed) return ERROR_MORE_DATA;
  std::memcpy(data, value.data.data(), needed);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  return CloseHandle(reinterpret_cast<HANDLE>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
