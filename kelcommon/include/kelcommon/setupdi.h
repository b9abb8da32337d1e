// The device-interface paths of one interface class, through SetupAPI: the
// USB libraries take them in the system code page, the port-I/O library in
// UTF-16.
#pragma once
#include <string>
#include <vector>

struct GUID;

namespace kelcommon {

// Present interfaces only, in the order SetupAPI lists them; a path whose
// detail cannot be read is passed over.
std::vector<std::string> EnumDeviceInterfacePaths(const GUID& InterfaceClass);
std::vector<std::u16string> EnumDeviceInterfacePathsW(const GUID& InterfaceClass);

}  // namespace kelcommon
