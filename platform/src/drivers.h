// The registered drivers, as CreateFileA and SetupDi reach them. The first
// use loads the driver modules.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win/driver.h"

namespace win {
std::vector<std::string> EnumInterfacePaths(const GUID& interfaceClass);
// ERROR_FILE_NOT_FOUND when no driver owns the path.
DWORD OpenDevicePath(std::string_view path, DWORD desiredAccess, DWORD shareMode,
                     std::shared_ptr<DeviceFile>& file);
}  // namespace win
