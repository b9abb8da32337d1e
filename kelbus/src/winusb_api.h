// The WinUSB entry points, bound at load time by LoadWinUSB. They are set
// only together with WinUSBLoaded, and only WinUSB slots call them.
#pragma once
#include "win/winusb.h"

namespace kelbus {

extern PFN_WinUsb_Initialize WinUsb_Initialize;
extern PFN_WinUsb_Free WinUsb_Free;
extern PFN_WinUsb_ControlTransfer WinUsb_ControlTransfer;
extern PFN_WinUsb_GetDescriptor WinUsb_GetDescriptor;
extern PFN_WinUsb_QueryInterfaceSettings WinUsb_QueryInterfaceSettings;
extern PFN_WinUsb_QueryPipe WinUsb_QueryPipe;
extern PFN_WinUsb_WritePipe WinUsb_WritePipe;
extern PFN_WinUsb_ReadPipe WinUsb_ReadPipe;

}  // namespace kelbus
