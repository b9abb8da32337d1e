// The board EEPROM, the flash and the device identity: serial numbers, the
// custom (user) area, lookups by serial number or by custom-area contents,
// and flash reads, writes and sector erases. The routines the watchdog
// library shares live in kelcommon/usb_identity.h; this file binds them to
// Kelbus.
#include <vector>

#include "api.h"
#include "device.h"
#include "usb_layer.h"

namespace kelbus {

namespace {

// Flash: 2 MB of 16-bit words. Request 0xB5 moves up to 4096 bytes at word
// address wIndex × 65536 + wValue; 0xFC erases sector wIndex.
constexpr uint8_t ReqFlash = 0xB5;
constexpr uint8_t ReqFlashErase = 0xFC;
constexpr uint32_t FlashSize = 0x200000;
constexpr uint32_t FlashPiece = 4096;

// The word address of a flash byte address, as wValue and wIndex.
uint16_t FlashValue(uint32_t address) { return static_cast<uint16_t>(address >> 1); }
uint16_t FlashIndex(uint32_t address) { return static_cast<uint16_t>(address >> 17); }

// The checks of a flash transfer, in order: 25 for an address past the
// flash, 24 for a size that runs past it, 87 for an odd address (the board
// addresses words: the data would land one byte lower).
DWORD CheckFlashRange(uint32_t Address, uint32_t DataSize) {
  if (Address >= FlashSize) return ERROR_SEEK;
  if (DataSize > FlashSize - Address) return ERROR_BAD_LENGTH;
  if (Address % 2 != 0) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

bool HasFlash(const TDeviceData& d) { return d.Caps.FlashSectors > 0; }

// Reads `size` bytes (even) in pieces into caller memory; `total` counts the
// bytes that came. A piece before the last that comes short ends the read
// with 38: asking again from where it stopped might never get further.
DWORD ReadFlash(uint32_t slot, uint32_t address, uint32_t size, uint8_t* target,
                uint32_t& total) {
  total = 0;
  for (;;) {
    const bool last = size - total <= FlashPiece;
    uint32_t got = last ? size - total : FlashPiece;
    const uint32_t asked = got;
    const uint32_t at = address + total;
    if (DWORD r = VendorReadImpl(slot, ReqFlash, FlashValue(at), FlashIndex(at), got, target + total))
      return r;
    total += got;
    if (last) return ERROR_SUCCESS;
    if (got < asked) return ERROR_HANDLE_EOF;
  }
}

}  // namespace

namespace api {

uint32_t GetDeviceSerialNumber(uint32_t DeviceIndex, uint64_t* SerialNumber) {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData&) {
    return identity::ReadSerialNumber<TKelbusLayer>(slot, SerialNumber);
  });
}

uint32_t GetDeviceUniqueStr(uint32_t DeviceIndex, uint32_t* Size, void* pData) {
  return Guarded([&]() -> DWORD {
    uint64_t serial = 0;
    if (DWORD r = GetDeviceSerialNumber(DeviceIndex, &serial)) return r;
    const uint32_t n = std::min<uint32_t>(LoadFromCaller(Size), sizeof serial);
    win::WriteToCaller(pData, &serial, n, ERROR_INTERNAL_ERROR);
    return ERROR_SUCCESS;
  });
}

uint32_t GetDeviceBySerialNumber(uint64_t SerialNumber) {
  return identity::GetDeviceBySerialNumber<TKelbusLayer>(SerialNumber);
}

uint32_t GetDeviceByEEPROMByte(uint8_t Data) {
  return identity::GetDeviceByEEPROMByte<TKelbusLayer>(Data);
}

// The empty pattern matches the first present board.
uint32_t GetDeviceByEEPROMData(uint32_t StartAddress, uint32_t DataSize, void* pData) {
  return identity::GetDeviceByEEPROMData<TKelbusLayer>(StartAddress, DataSize, pData,
                                                     [] { return ResolveDeviceIndex(diFirst); });
}

uint32_t CustomEEPROMRead(uint32_t DeviceIndex, uint32_t StartAddress, uint32_t* DataSize,
                          void* pData) {
  return Guarded([&] {
    return identity::CustomEEPROMRead<TKelbusLayer>(DeviceIndex, StartAddress, DataSize, pData);
  });
}

uint32_t CustomEEPROMWrite(uint32_t DeviceIndex, uint32_t StartAddress, uint32_t DataSize,
                           void* pData) {
  return Guarded([&] {
    return identity::CustomEEPROMWrite<TKelbusLayer>(DeviceIndex, StartAddress, DataSize, pData);
  });
}

uint32_t Kelbus_FlashRead(uint32_t DeviceIndex, uint32_t Address, uint32_t* DataSize,
                          void* pData) {
  return RunExport(DeviceIndex, HasFlash, [&](uint32_t slot, TDeviceData&) -> DWORD {
    const uint32_t size = LoadFromCaller(DataSize);
    if (DWORD r = CheckFlashRange(Address, size)) return r;
    uint32_t total = 0;
    const DWORD r = ReadFlash(slot, Address, size & ~1u, static_cast<uint8_t*>(pData), total);
    if (r == ERROR_SUCCESS || r == ERROR_HANDLE_EOF) StoreToCaller(DataSize, total);
    return r;
  });
}

uint32_t Kelbus_FlashWrite(uint32_t DeviceIndex, uint32_t Address, uint32_t DataSize,
                           void* pData) {
  return RunExport(DeviceIndex, HasFlash, [&](uint32_t slot, TDeviceData&) -> DWORD {
    if (DWORD r = CheckFlashRange(Address, DataSize)) return r;
    const uint32_t size = DataSize & ~1u;
    auto* data = static_cast<uint8_t*>(pData);
    for (uint32_t done = 0;;) {
      const uint32_t piece = std::min(size - done, FlashPiece);
      const uint32_t at = Address + done;
      const DWORD r = VendorWriteImpl(slot, ReqFlash, FlashValue(at), FlashIndex(at), piece,
                                      data + done);
      done += piece;
      if (r != ERROR_SUCCESS || done == size) return r;
    }
  });
}

uint32_t Kelbus_FlashEraseSector(uint32_t DeviceIndex, int32_t Sector) {
  return RunExport(DeviceIndex, HasFlash, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (Sector < 0 || Sector >= d.Caps.FlashSectors) return ERROR_SEEK;
    return VendorWriteImpl(slot, ReqFlashErase, 0, static_cast<uint16_t>(Sector), 0, nullptr);
  });
}

}  // namespace api
}  // namespace kelbus
