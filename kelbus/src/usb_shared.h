// The identity and controller routines the USB watchdog library builds from
// this same source: the board EEPROM's map and request, the serial-number
// lookup, the custom-area read and write, and the chip reset. Pure over a
// device layer, so each library runs them on its own device table.
//
// This file offers:
//   EEPROMLayout addresses, ReqEEPROM, ReqFirmwareLoad
//   GetDeviceBySerialNumber<L>, CustomEEPROMRead<L>, CustomEEPROMWrite<L>,
//   ResetChip<L>
//
// The layer L is a type whose static members are the library's own calls:
//   static constexpr uint32_t MaxDevices;
//   static DWORD SerialNumber(uint32_t DeviceIndex, uint64_t* SerialNumber);
//   static DWORD GenericVendorRead(uint32_t DeviceIndex, uint8_t Request,
//       uint16_t Value, uint16_t Index, uint32_t* DataSize, void* pData);
//   static DWORD GenericVendorWrite(uint32_t DeviceIndex, uint8_t Request,
//       uint16_t Value, uint16_t Index, uint32_t DataSize, void* pData);
// The vendor calls validate the index and open the slot themselves, so the
// routines here test only their own arguments. A fault on caller memory they
// read themselves throws win::ResultError(1359), for the export's catch-all.
#pragma once
#include <algorithm>
#include <cstdint>

#include "win/base.h"
#include "win/boundary.h"

namespace kelbus::shared {

// The 8 KB board EEPROM, read and written with ReqEEPROM: IN or OUT, wValue
// the byte address, wIndex 0. Multi-byte values are little-endian.
constexpr uint8_t ReqEEPROM = 0xA2;
constexpr uint16_t EEPROMSize = 0x2000;
constexpr uint16_t RangeLimitsAddress = 0x1D00;  // analog-output limits, inside the firmware area
constexpr uint16_t CalRefWordAddress = 0x1DF2;   // 0 and 0xFFFF mean none
constexpr uint16_t SerialNumberAddress = 0x1DF8; // 64 bits; 0 and all ones mean none
constexpr uint16_t CustomAreaAddress = 0x1E00;   // the user area's first 256 bytes
constexpr uint32_t CustomAreaSize = 256;
constexpr uint32_t CustomWritePiece = 32;

// Writes to the USB controller's memory: one byte at CPUControlAddress holds
// its processor in reset (1) or lets it run its firmware from the start (0).
constexpr uint8_t ReqFirmwareLoad = 0xA0;
constexpr uint16_t CPUControlAddress = 0xE600;

// The first slot whose serial number reads back equal; 0xFFFFFFFF when none
// does. A board without a serial number never matches. The last error is
// left alone.
template <class L>
uint32_t GetDeviceBySerialNumber(uint64_t SerialNumber) {
  const DWORD lastError = GetLastError();
  uint32_t match = 0xFFFFFFFF;
  for (uint32_t slot = 0; slot < L::MaxDevices && match == 0xFFFFFFFF; ++slot) {
    uint64_t found = 0;
    if (L::SerialNumber(slot, &found) == ERROR_SUCCESS && found == SerialNumber) match = slot;
  }
  SetLastError(lastError);
  return match;
}

// 25 for a start past the area, 24 for a size that runs past its end.
inline DWORD CheckCustomRange(uint32_t StartAddress, uint32_t DataSize) {
  if (StartAddress >= CustomAreaSize) return ERROR_SEEK;
  if (DataSize > CustomAreaSize - StartAddress) return ERROR_BAD_LENGTH;
  return ERROR_SUCCESS;
}

// One read; DataSize comes back as the bytes received.
template <class L>
DWORD CustomEEPROMRead(uint32_t DeviceIndex, uint32_t StartAddress, uint32_t* DataSize,
                       void* pData) {
  if (StartAddress >= CustomAreaSize) return ERROR_SEEK;
  const uint32_t size = win::LoadFromCaller(DataSize, ERROR_INTERNAL_ERROR);
  if (DWORD r = CheckCustomRange(StartAddress, size)) return r;
  return L::GenericVendorRead(DeviceIndex, ReqEEPROM,
                              static_cast<uint16_t>(CustomAreaAddress + StartAddress), 0, DataSize,
                              pData);
}

// Pieces of 32 bytes, the last one 0 to 32; the first failing piece's code
// ends the call, and the pieces before it stay written.
template <class L>
DWORD CustomEEPROMWrite(uint32_t DeviceIndex, uint32_t StartAddress, uint32_t DataSize,
                        void* pData) {
  if (DWORD r = CheckCustomRange(StartAddress, DataSize)) return r;
  auto* data = static_cast<uint8_t*>(pData);
  uint32_t address = CustomAreaAddress + StartAddress;
  for (;;) {
    const uint32_t piece = std::min(DataSize, CustomWritePiece);
    const DWORD r = L::GenericVendorWrite(DeviceIndex, ReqEEPROM, static_cast<uint16_t>(address),
                                          0, piece, data);
    DataSize -= piece;
    if (r != ERROR_SUCCESS || DataSize == 0) return r;
    address += piece;
    data += piece;
  }
}

// Holds the controller's processor, then lets it restart; a failed hold
// sends no release.
template <class L>
DWORD ResetChip(uint32_t DeviceIndex) {
  uint8_t hold = 1;
  if (DWORD r = L::GenericVendorWrite(DeviceIndex, ReqFirmwareLoad, CPUControlAddress, 0, 1, &hold))
    return r;
  uint8_t run = 0;
  return L::GenericVendorWrite(DeviceIndex, ReqFirmwareLoad, CPUControlAddress, 0, 1, &run);
}

}  // namespace kelbus::shared
