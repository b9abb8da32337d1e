// One registry key of HKEY_LOCAL_MACHINE, opened with full access and never
// created: a key that does not exist is simply not open.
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
  std::vector<std::string> ValueNames() const;
  // The text of a value; nothing when it is missing or not text.
  std::optional<std::string> ReadString(const std::string& name) const;
  bool DeleteValue(const std::string& name) const;

 private:
  HKEY key_ = nullptr;
};

}  // namespace uninstall
