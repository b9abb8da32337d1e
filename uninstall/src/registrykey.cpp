/*
 * Wraps one key of HKEY_LOCAL_MACHINE, opened with full access in the constructor and closed in
 * the destructor. While key_ is null, every method returns nothing, an empty list or false, and
 * status_ keeps the reason. Names and text arrive and leave as UTF-8 and are converted to UTF-16
 * for the wide registry calls.
 */
#include "registrykey.h"

#include "win/text.h"

namespace uninstall {

TRegistryKey::TRegistryKey(std::string path) {
  // The key path is taken relative to HKEY_LOCAL_MACHINE, so a leading "\" is removed.
  if (path.starts_with("\\")) path.erase(0, 1);
  std::u16string wide = win::Utf8ToUtf16(path);
  status_ = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, KEY_ALL_ACCESS, &key_);
  if (status_ != ERROR_SUCCESS) key_ = nullptr;
}

TRegistryKey::~TRegistryKey() {
  if (key_ != nullptr) RegCloseKey(key_);
}

std::vector<std::string> TRegistryKey::ValueNames() const {
  std::vector<std::string> names;
  if (key_ == nullptr) return names;
  // A name is bounded only by the size of the registry's file, so the buffer
  // grows until the name fits.
  std::u16string buffer(256, u'\0');
  for (DWORD index = 0;;) {
    auto size = static_cast<DWORD>(buffer.size());
    LONG status =
        RegEnumValueW(key_, index, buffer.data(), &size, nullptr, nullptr, nullptr, nullptr);
    // The same index is retried with a doubled buffer: 256, then 512, then 1024 characters.
    if (status == ERROR_MORE_DATA) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // ERROR_NO_MORE_ITEMS, or any other failure, ends the list.
    if (status != ERROR_SUCCESS) break;
    names.push_back(win::Utf16ToUtf8(std::u16string_view(buffer.data(), size)));
    ++index;
  }
  return names;
}

std::optional<std::string> TRegistryKey::ReadString(const std::string& name) const {
  if (key_ == nullptr) return std::nullopt;
  std::u16string wide = win::Utf8ToUtf16(name);
  DWORD type = 0, size = 0;
  // The first query fetches only the type and the size in bytes, and rejects anything that is not
  // REG_SZ.
  if (RegQueryValueExW(key_, wide.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return std::nullopt;
  // One extra character leaves room when the stored text has no terminator: 10 bytes give a
  // 6-character buffer.
  std::u16string data(size / 2 + 1, u'\0');
  size = static_cast<DWORD>(data.size() * 2);
  if (RegQueryValueExW(key_, wide.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                       &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return std::nullopt;
  data.resize(size / 2);
  // The text is cut at the first null, dropping the terminator and anything after it.
  return win::Utf16ToUtf8(std::u16string_view(data).substr(0, data.find(u'\0')));
}

bool TRegistryKey::DeleteValue(const std::string& name, win::RegistryDeletions* deletions) const {
  if (key_ == nullptr) return false;
  const std::u16string wide = win::Utf8ToUtf16(name);
  return (deletions == nullptr ? RegDeleteValueW(key_, wide.c_str())
                               : deletions->DeleteValue(key_, wide.c_str())) == ERROR_SUCCESS;
}

}  // namespace uninstall
