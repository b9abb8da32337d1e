// The WinUSB unit: LoadWinUSB binds "WinUSB.dll" at load time, and the
// entry points are set only together with WinUSBLoaded; only WinUSB slots
// call them. Each USB library binds its own at its start.
#pragma once
#include <atomic>

#include "win/winusb.h"

namespace kelcommon {

void LoadWinUSB();
extern std::atomic<bool> WinUSBLoaded;

extern PFN_WinUsb_Initialize WinUsb_Initialize;
extern PFN_WinUsb_Free WinUsb_Free;
extern PFN_WinUsb_ControlTransfer WinUsb_ControlTransfer;
extern PFN_WinUsb_GetDescriptor WinUsb_GetDescriptor;
extern PFN_WinUsb_QueryInterfaceSettings WinUsb_QueryInterfaceSettings;
extern PFN_WinUsb_QueryPipe WinUsb_QueryPipe;
extern PFN_WinUsb_WritePipe WinUsb_WritePipe;
extern PFN_WinUsb_ReadPipe WinUsb_ReadPipe;

}  // namespace kelcommon
