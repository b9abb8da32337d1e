// The identity and controller routines both USB libraries run: the vendor
// write export, the board EEPROM's map and request, the product name, the
// serial number and the lookups, the custom-area read and write, and the
// chip reset. Pure over a device layer, so each library runs them on its own
// device table.
//
// This file offers:
//   MaxControlData, VendorWriteExport<L>
//   EEPROMLayout addresses, ReqEEPROM, ReqFirmwareLoad, ReqProductName
//   ReadProductName<L>, ReadSerialNumber<L>, GetDeviceBySerialNumber<L>,
//   GetDeviceByEEPROMByte<L>, GetDeviceByEEPROMData<L>, CustomEEPROMRead<L>,
//   CustomEEPROMWrite<L>, ResetChip<L>
//
// The layer L is a type whose static members are the library's own calls
// (functions, or pointers to them):
//   static constexpr uint32_t MaxDevices;
//   static constexpr DWORD ShortSerialRead;  // a serial-number read that came short
//   // The export prologue's check: resolves the index in place, and tells
//   // whether the slot may be used.
//   DWORD ValidateDevice(uint32_t& DeviceIndex);
//   // The device layer, on a slot the export's prologue resolved.
//   HANDLE ThreadHandle(uint32_t Slot);
//   DWORD VendorRead(uint32_t Slot, uint8_t Request, uint16_t Value,
//       uint16_t Index, uint32_t& DataSize, void* pData);
//   DWORD VendorWrite(uint32_t Slot, uint8_t Request, uint16_t Value,
//       uint16_t Index, uint32_t DataSize, const void* pData);
//   DWORD DeviceIOError(uint32_t Slot, HANDLE Used);
//   // The exports.
//   DWORD SerialNumber(uint32_t DeviceIndex, uint64_t* SerialNumber);
//   DWORD GenericVendorRead(uint32_t DeviceIndex, uint8_t Request,
//       uint16_t Value, uint16_t Index, uint32_t* DataSize, void* pData);
//   DWORD GenericVendorWrite(uint32_t DeviceIndex, uint8_t Request,
//       uint16_t Value, uint16_t Index, uint32_t DataSize, void* pData);
// The vendor calls validate the index and open the slot themselves, so the
// routines here test only their own arguments. A fault on caller memory they
// read themselves throws win::ResultError(1359), for the export's catch-all;
// only the custom-area write's data gives 998, as the vendor write would.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "win/base.h"
#include "win/boundary.h"

namespace kelcommon::identity {

// A control request's data stage is 16 bits long; a larger size would be cut
// short on the wire while the call reported success.
constexpr uint32_t MaxControlData = 0xFFFF;

// The body of GenericVendorWrite: one vendor OUT request with the caller's
// data stage, on the device the caller names.
template <class L>
DWORD VendorWriteExport(uint32_t DeviceIndex, uint8_t Request, uint16_t Value, uint16_t Index,
                        uint32_t DataSize, const void* pData) noexcept {
  return win::RunExport<uint32_t>(
      [&](uint32_t& slot) {
        slot = DeviceIndex;
        return L::ValidateDevice(slot);
      },
      [](uint32_t) { return true; },
      [&](uint32_t slot) -> DWORD {
        if (DataSize > MaxControlData) return ERROR_INVALID_PARAMETER;
        return L::VendorWrite(slot, Request, Value, Index, DataSize, pData);
      });
}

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

// Writes to the USB controller's memory at wValue (the firmware loader's
// chunks): one byte at CPUControlAddress holds its processor in reset (1) or
// lets it run its firmware from the start (0).
constexpr uint8_t ReqFirmwareLoad = 0xA0;
constexpr uint16_t CPUControlAddress = 0xE600;

// The product name: a USB string descriptor (byte 0 its length in bytes,
// byte 1 its type, then UTF-16LE characters) at string index 2.
constexpr uint8_t ReqProductName = 0x06;
constexpr uint16_t ProductNameString = 0x0302;
constexpr uint32_t MaxStringDescriptor = 255;

// Latin-1 stands for the system code page.
inline char ToAnsi(uint16_t c) { return c < 0x100 ? static_cast<char>(c) : '?'; }

// *pNameSize in: the room at pName in bytes; out: the name's length in
// characters. pName may be null (the length alone). The name and its zero
// fit a buffer of more than its length; a smaller buffer gets the first
// characters without the zero. Only characters that arrived are copied: the
// length byte is the board's claim.
template <class L>
DWORD ReadProductName(uint32_t DeviceIndex, uint32_t* pNameSize, char* pName) {
  const uint32_t nameSize = win::LoadFromCaller(pNameSize, ERROR_INTERNAL_ERROR);
  std::array<uint8_t, MaxStringDescriptor> reply{};
  uint32_t size = static_cast<uint32_t>(
      std::min<uint64_t>(2 * (uint64_t{nameSize} + 1), MaxStringDescriptor));
  if (DWORD r = L::GenericVendorRead(DeviceIndex, ReqProductName, ProductNameString, 0, &size,
                                     reply.data()))
    return r;
  uint32_t length = size >= 2 ? reply[0] / 2 : 0;
  if (length > 0) --length;
  const uint32_t received = size > 2 ? (size - 2) / 2 : 0;
  if (length > 0 && pName != nullptr) {
    const uint32_t chars = std::min({length, nameSize, received});
    std::string text(chars + 1, '\0');
    for (uint32_t i = 0; i < chars; ++i)
      text[i] = ToAnsi(static_cast<uint16_t>(reply[2 + 2 * i] | reply[3 + 2 * i] << 8));
    win::WriteToCaller(pName, text.data(), std::min<uint32_t>(nameSize, chars + 1),
                       ERROR_INTERNAL_ERROR);
  }
  win::StoreToCaller(pNameSize, length, ERROR_INTERNAL_ERROR);
  return ERROR_SUCCESS;
}

constexpr uint64_t NoSerialNumber = ~uint64_t{0};

// The serial number of a resolved slot. A failed read may mean that the
// board went, and the thread's last error tells; one that answers but comes
// short is no removal: L::ShortSerialRead, and the slot stays. 0 and all
// ones both mean none: 50, with all ones stored.
template <class L>
DWORD ReadSerialNumber(uint32_t Slot, uint64_t* SerialNumber) {
  std::array<uint8_t, 8> bytes{};
  uint32_t size = bytes.size();
  HANDLE used = L::ThreadHandle(Slot);
  if (DWORD r = L::VendorRead(Slot, ReqEEPROM, SerialNumberAddress, 0, size, bytes.data())) {
    SetLastError(r);
    return L::DeviceIOError(Slot, used);
  }
  if (size != bytes.size()) return L::ShortSerialRead;
  uint64_t serial = 0;
  std::memcpy(&serial, bytes.data(), bytes.size());
  if (serial == 0) serial = NoSerialNumber;
  win::StoreToCaller(SerialNumber, serial, ERROR_INTERNAL_ERROR);
  return serial == NoSerialNumber ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS;
}

// The first slot whose serial number reads back equal; 0xFFFFFFFF when none
// does. A board without a serial number never matches. The last error is
// left alone.
template <class L>
uint32_t GetDeviceBySerialNumber(uint64_t SerialNumber) noexcept {
  const DWORD lastError = GetLastError();
  uint32_t match = 0xFFFFFFFF;
  try {
    for (uint32_t slot = 0; slot < L::MaxDevices && match == 0xFFFFFFFF; ++slot) {
      uint64_t found = 0;
      if (L::SerialNumber(slot, &found) == ERROR_SUCCESS && found == SerialNumber) match = slot;
    }
  } catch (...) {
    match = 0xFFFFFFFF;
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

// The slot of the first board whose custom area at StartAddress holds
// `pattern`, with its outcome: 0 for one match, 52 for several (the lowest
// slot is kept), 2 for none.
template <class L>
std::pair<uint32_t, DWORD> FindByCustomArea(uint32_t StartAddress,
                                            const std::vector<uint8_t>& pattern) {
  std::pair<uint32_t, DWORD> found{0xFFFFFFFF, ERROR_FILE_NOT_FOUND};
  std::vector<uint8_t> bytes(pattern.size());
  for (uint32_t slot = 0; slot < L::MaxDevices; ++slot) {
    auto size = static_cast<uint32_t>(bytes.size());
    if (CustomEEPROMRead<L>(slot, StartAddress, &size, bytes.data()) != ERROR_SUCCESS ||
        size != pattern.size() || bytes != pattern)
      continue;
    if (found.second == ERROR_SUCCESS)
      found.second = ERROR_DUP_NAME;
    else if (found.second == ERROR_FILE_NOT_FOUND)
      found = {slot, ERROR_SUCCESS};
  }
  return found;
}

// The lookups by custom-area contents: the slot of the first match, or
// 0xFFFFFFFF; the last error tells one match (0), several (52) or none (2).
template <class L>
uint32_t GetDeviceByEEPROMByte(uint8_t Data) noexcept {
  return win::GuardedLastError(uint32_t{0xFFFFFFFF}, [&] {
    const auto [slot, outcome] = FindByCustomArea<L>(0, {Data});
    SetLastError(outcome);
    return slot;
  });
}

// A pattern longer than the area is 24; the empty one is the library's own
// question, emptyPattern(). A fault on pData is 1359.
template <class L, class Empty>
uint32_t GetDeviceByEEPROMData(uint32_t StartAddress, uint32_t DataSize, void* pData,
                               Empty emptyPattern) noexcept {
  return win::GuardedLastError(uint32_t{0xFFFFFFFF}, [&]() -> uint32_t {
    if (DataSize > CustomAreaSize) {
      SetLastError(ERROR_BAD_LENGTH);
      return 0xFFFFFFFF;
    }
    if (DataSize == 0) return emptyPattern();
    std::vector<uint8_t> pattern(DataSize);
    win::ReadFromCaller(pattern.data(), pData, DataSize, ERROR_INTERNAL_ERROR);
    const auto [slot, outcome] = FindByCustomArea<L>(StartAddress, pattern);
    SetLastError(outcome);
    return slot;
  });
}

// Pieces of 32 bytes, the last one 0 to 32; the first failing piece's code
// ends the call, and the pieces before it stay written. The caller's bytes
// are taken whole first: a fault on them (998) writes nothing.
template <class L>
DWORD CustomEEPROMWrite(uint32_t DeviceIndex, uint32_t StartAddress, uint32_t DataSize,
                        void* pData) {
  if (DWORD r = CheckCustomRange(StartAddress, DataSize)) return r;
  std::vector<uint8_t> bytes(DataSize);
  win::ReadFromCaller(bytes.data(), pData, DataSize);
  uint8_t* data = bytes.data();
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

}  // namespace kelcommon::identity
