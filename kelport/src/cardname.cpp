/*
 * Looks up a card's display name in the registry: a Company text under a fixed key names the key
 * whose Cardlist holds one value per device ID, returned as UTF-8. A missing key or value gives
 * empty text; another value type or a failed read gives nullopt with the reason in the last error.
 */
#include "cardname.h"

#include <cstdio>
#include <vector>

#include "win/registry.h"
#include "win/text.h"

namespace kelport {
namespace {

// Reads the 64-bit registry view, also from a 32-bit build.
constexpr REGSAM kQuery64 = KEY_QUERY_VALUE | KEY_WOW64_64KEY;

class Key {
 public:
  // A missing key is not an error: it reads as having no values.
  explicit Key(const std::u16string& path) {
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, kQuery64, &key_) != ERROR_SUCCESS)
      key_ = nullptr;
  }
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  std::optional<std::u16string> Text(const std::u16string& name) const;

 private:
  HKEY key_ = nullptr;
};

std::optional<std::u16string> Key::Text(const std::u16string& name) const {
  if (key_ == nullptr) return std::u16string();
  DWORD type = 0;
  DWORD size = 0;
  // This first query asks only for type and byte size; the second reads into a buffer of that
  // size.
  LONG status = RegQueryValueExW(key_, name.c_str(), nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return std::u16string();
  std::vector<BYTE> data(size);
  if (status == ERROR_SUCCESS && type == REG_SZ)
    status = RegQueryValueExW(key_, name.c_str(), nullptr, &type, data.data(), &size);
  if (status != ERROR_SUCCESS || type != REG_SZ) {
    SetLastError(status != ERROR_SUCCESS ? static_cast<DWORD>(status) : ERROR_INVALID_DATA);
    return std::nullopt;
  }
  // The size is in bytes, two little-endian bytes per UTF-16 unit; an odd last byte is dropped.
  std::u16string text(size / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  // Cuts at the first NUL, so a stored terminator is not kept.
  return text.substr(0, text.find(u'\0'));
}

std::u16string valueName(uint32_t deviceId) {
  char hex[16];
  // At least four upper-case hex digits: 0x12 gives "0012".
  std::snprintf(hex, sizeof hex, "%04X", deviceId);
  return win::Utf8ToUtf16(hex);
}

}  // namespace

std::optional<std::string> CardNameFromRegistry(uint32_t deviceId) {
  std::optional<std::u16string> company = Key(u"Software\\Tarnlow").Text(u"Company");
  if (!company) return std::nullopt;
  std::optional<std::u16string> name =
      Key(u"Software\\" + *company + u"\\Cardlist").Text(valueName(deviceId));
  if (!name) return std::nullopt;
  return win::Utf16ToUtf8(*name);
}

}  // namespace kelport
