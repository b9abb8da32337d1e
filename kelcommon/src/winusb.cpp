// Run-time binding of "WinUSB.dll". The module is never released: the
// entry points stay valid for the life of the process.
#include "kelcommon/winusb_api.h"
#include "win/module.h"

namespace kelcommon {

std::atomic<bool> WinUSBLoaded{false};

PFN_WinUsb_Initialize WinUsb_Initialize = nullptr;
PFN_WinUsb_Free WinUsb_Free = nullptr;
PFN_WinUsb_ControlTransfer WinUsb_ControlTransfer = nullptr;
PFN_WinUsb_GetDescriptor WinUsb_GetDescriptor = nullptr;
PFN_WinUsb_QueryInterfaceSettings WinUsb_QueryInterfaceSettings = nullptr;
PFN_WinUsb_QueryPipe WinUsb_QueryPipe = nullptr;
PFN_WinUsb_WritePipe WinUsb_WritePipe = nullptr;
PFN_WinUsb_ReadPipe WinUsb_ReadPipe = nullptr;

namespace {
template <class Fn>
bool Bind(HMODULE module, const char* name, Fn& entry) {
  entry = reinterpret_cast<Fn>(GetProcAddress(module, name));
  return entry != nullptr;
}
}  // namespace

// A library that lacks an entry point counts as absent: a WinUSB slot would
// otherwise call through a null pointer.
void LoadWinUSB() {
  WinUSBLoaded = false;
  HMODULE module = LoadLibraryW(u"WinUSB.dll");
  if (module == nullptr || module == INVALID_HANDLE_VALUE) return;
  bool all = Bind(module, "WinUsb_Initialize", WinUsb_Initialize);
  all &= Bind(module, "WinUsb_Free", WinUsb_Free);
  all &= Bind(module, "WinUsb_ControlTransfer", WinUsb_ControlTransfer);
  all &= Bind(module, "WinUsb_GetDescriptor", WinUsb_GetDescriptor);
  all &= Bind(module, "WinUsb_QueryInterfaceSettings", WinUsb_QueryInterfaceSettings);
  all &= Bind(module, "WinUsb_QueryPipe", WinUsb_QueryPipe);
  all &= Bind(module, "WinUsb_WritePipe", WinUsb_WritePipe);
  all &= Bind(module, "WinUsb_ReadPipe", WinUsb_ReadPipe);
  WinUSBLoaded = all;
}

}  // namespace kelcommon
