// Kelguard's device layer as the identity and controller routines it shares
// with Kelbus (kelcommon/usb_identity.h) call it.
#pragma once
#include "api.h"
#include "device.h"
#include "kelcommon/usb_identity.h"

namespace kelguard {

struct TKelguardLayer {
  static constexpr uint32_t MaxDevices = kelguard::MaxDevices;
  static constexpr DWORD ShortSerialRead = ERROR_INVALID_DATA;
  static constexpr auto ValidateDevice = &kelguard::ValidateDevice;
  static constexpr auto ThreadHandle = &GetThreadDeviceHandle;
  static constexpr auto VendorRead = &VendorReadImpl;
  static constexpr auto VendorWrite = &VendorWriteImpl;
  static constexpr auto DeviceIOError = &HandleDeviceIOError;
  static constexpr auto SerialNumber = &api::QuerySerialNumber;
  static constexpr auto GenericVendorRead = &api::GenericVendorRead;
  static constexpr auto GenericVendorWrite = &api::GenericVendorWrite;
};

namespace identity = kelcommon::identity;

}  // namespace kelguard
