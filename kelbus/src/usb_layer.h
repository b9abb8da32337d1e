// Kelbus's device layer as the shared identity and controller routines
// (usb_shared.h) call it.
#pragma once
#include "api.h"
#include "device.h"
#include "usb_shared.h"

namespace kelbus {

// Kelbus's calls, for the shared routines.
struct TKelbusLayer {
  static constexpr uint32_t MaxDevices = kelbus::MaxDevices;
  static DWORD SerialNumber(uint32_t DeviceIndex, uint64_t* SerialNumber) {
    return api::GetDeviceSerialNumber(DeviceIndex, SerialNumber);
  }
  static DWORD GenericVendorRead(uint32_t DeviceIndex, uint8_t Request, uint16_t Value,
                                 uint16_t Index, uint32_t* DataSize, void* pData) {
    return api::GenericVendorRead(DeviceIndex, Request, Value, Index, DataSize, pData);
  }
  static DWORD GenericVendorWrite(uint32_t DeviceIndex, uint8_t Request, uint16_t Value,
                                  uint16_t Index, uint32_t DataSize, void* pData) {
    return api::GenericVendorWrite(DeviceIndex, Request, Value, Index, DataSize, pData);
  }
};

}  // namespace kelbus
