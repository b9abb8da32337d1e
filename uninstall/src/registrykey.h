// One registry key of HKEY_LOCAL_MACHINE, opened with full access and never
// created: a key that does not exist is simply not open, and neither is one
// of a registry file that cannot be read (OpenStatus tells which).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "win/registry.h"

namespace uninstall {

class TRegistryKey {
 public:
  // A leading "\" marks the path as starting at the root, as it does here anyway.
  explicit TRegistryKey(std::string path);
  ~TRegistryKey();
  TRegistryKey(const TRegistryKey&) = delete;
  TRegistryKey& operator=(const TRegistryKey&) = delete;

  bool IsOpen() const { return key_ != nullptr; }
  // ERROR_SUCCESS, or why the key is not open: ERROR_FILE_NOT_FOUND when it
  // does not exist.
  LONG OpenStatus() const { return status_; }
  std::vector<std::string> ValueNames() const;
  // The text of a value; nothing when it is missing or not text.
  std::optional<std::string> ReadString(const std::string& name) const;
  // Deletes the value at once, or as one of `deletions` when given: it then
  // leaves the file when they are committed.
  bool DeleteValue(const std::string& name, win::RegistryDeletions* deletions = nullptr) const;

 private:
  HKEY key_ = nullptr;
  LONG status_;
};

}  // namespace uninstall
