// The device-interface paths of one interface class, through SetupAPI. The
// USB watchdog library compiles setupdi.cpp as well.
#pragma once
#include <string>
#include <vector>

struct GUID;

namespace kelbus {

// Present interfaces only, in the order SetupAPI lists them; a path whose
// detail cannot be read is passed over.
std::vector<std::string> EnumDeviceInterfacePaths(const GUID& InterfaceClass);

}  // namespace kelbus
