// Kelbus's device layer as the identity and controller routines it shares
// with Kelguard (kelcommon/usb_identity.h) call it.
#pragma once
#include "api.h"
#include "device.h"
#include "kelcommon/usb_identity.h"

namespace kelbus {

namespace identity = kelcommon::identity;

// Kelbus's calls, for the shared routines.
struct TKelbusLayer {
  static constexpr uint32_t MaxDevices = kelbus::MaxDevices;
  static constexpr DWORD ShortSerialRead = ERROR_HANDLE_EOF;
  static constexpr auto ValidateDevice = &kelbus::ValidateDevice;
  static constexpr auto ThreadHandle = &GetThreadDeviceHandle;
  static constexpr auto VendorRead = &VendorReadImpl;
  static constexpr auto VendorWrite = &VendorWriteImpl;
  static constexpr auto DeviceIOError = &HandleDeviceIOError;
  static constexpr auto SerialNumber = &api::GetDeviceSerialNumber;
  static constexpr auto GenericVendorRead = &api::GenericVendorRead;
  static constexpr auto GenericVendorWrite = &api::GenericVendorWrite;
};

}  // namespace kelbus
