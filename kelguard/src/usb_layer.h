// Kelguard's device layer as the identity and controller routines it shares
// with Kelbus (kelbus/src/usb_shared.h) call it.
#pragma once
#include "api.h"
#include "device.h"
#include "kelbus/src/usb_shared.h"

namespace kelguard {

struct TKelguardLayer {
  static constexpr uint32_t MaxDevices = kelguard::MaxDevices;
  static constexpr DWORD ShortSerialRead = ERROR_INVALID_DATA;
  static constexpr auto ThreadHandle = &GetThreadDeviceHandle;
  static constexpr auto VendorRead = &VendorReadImpl;
  static constexpr auto DeviceIOError = &HandleDeviceIOError;
  static constexpr auto SerialNumber = &api::QuerySerialNumber;
  static constexpr auto GenericVendorRead = &api::GenericVendorRead;
  static constexpr auto GenericVendorWrite = &api::GenericVendorWrite;
};

namespace shared = kelbus::shared;

}  // namespace kelguard
