// Counts the interfaces of the test modules' class and opens the device of
// each name it is given (\\.\NAME), so that the driver-module search shows
// which modules the platform entered.
#include <cstdio>
#include <string>

#include "win/handles.h"
#include "win/setupapi.h"

namespace {

constexpr GUID kModuleInterface{
    0x1B2C3D4E, 0x0003, 0x0004, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}};

DWORD Interfaces() {
  HDEVINFO set = SetupDiGetClassDevsA(&kModuleInterface, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return 0;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  DWORD count = 0;
  while (SetupDiEnumDeviceInterfaces(set, nullptr, &kModuleInterface, count, &data)) ++count;
  SetupDiDestroyDeviceInfoList(set);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("interfaces: %u\n", Interfaces());
  for (int i = 1; i < argc; ++i) {
    const std::string path = std::string("\\\\.\\") + argv[i];
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      std::printf("%s: error %u\n", path.c_str(), GetLastError());
    } else {
      std::printf("%s: opened\n", path.c_str());
      CloseHandle(h);
    }
  }
  std::fflush(stdout);
  return 0;
}
