// A board's identity: the slot bound, product ID and name, the serial
// number, the custom EEPROM area, and the lookups by serial number or by
// custom-area contents. The routines shared with Kelbus come from
// kelcommon/usb_identity.h.
#include <vector>

#include "usb_layer.h"

namespace kelguard {
namespace {

// Every board reports this I/O base; nothing is asked for it.
constexpr uint32_t CardBase = 0x8000;

// The query calls rescan when their slot holds no board, so a board plugged
// in after load can be reached through them. body(slot, record) runs once
// the slot holds a board, inside the catch-all.
template <class Body>
DWORD RunQuery(uint32_t DeviceIndex, Body body) {
  if (DWORD r = CheckDeviceIndex(DeviceIndex)) return r;
  return win::Guarded([&]() -> DWORD {
    if (!DeviceTable[DeviceIndex].bGotHandle) ScanDevices();
    if (DWORD r = DeviceSlotStatus(DeviceIndex)) return r;
    return body(DeviceIndex, DeviceTable[DeviceIndex]);
  });
}

}  // namespace
}  // namespace kelguard

namespace kelguard::api {

uint32_t GetNumCards(void) {
  return win::Guarded([]() -> DWORD {
    ScanDevices();
    uint32_t bound = 0;
    for (uint32_t slot = 0; slot < MaxDevices; ++slot)
      if (DeviceSlotStatus(slot) == ERROR_SUCCESS) bound = slot + 1;
    return bound;
  });
}

uint32_t QueryCardID(uint32_t DeviceIndex, uint32_t* pPID) {
  return RunQuery(DeviceIndex, [&](uint32_t, TDeviceData& d) -> DWORD {
    if (pPID == nullptr) return ERROR_INVALID_ACCESS;
    win::StoreToCaller(pPID, d.PID, ERROR_INTERNAL_ERROR);
    return ERROR_SUCCESS;
  });
}

uint32_t QueryCardName(uint32_t DeviceIndex, uint32_t* pNameSize, char* pName) {
  return RunQuery(DeviceIndex, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (pNameSize == nullptr) return ERROR_INVALID_ACCESS;
    if (!d.PIDCaps.bGetName) {
      win::StoreToCaller(pNameSize, uint32_t{0}, ERROR_INTERNAL_ERROR);
      return ERROR_SUCCESS;
    }
    return identity::ReadProductName<TKelguardLayer>(slot, pNameSize, pName);
  });
}

uint32_t QueryCardInfo(uint32_t DeviceIndex, uint32_t* pPID, uint32_t* pBase,
                       uint32_t* pNameSize, char* pName) {
  return RunQuery(DeviceIndex, [&](uint32_t slot, TDeviceData&) -> DWORD {
    if (pPID != nullptr)
      if (DWORD r = QueryCardID(slot, pPID)) return r;
    if (pBase != nullptr) win::StoreToCaller(pBase, CardBase, ERROR_INTERNAL_ERROR);
    if (pNameSize != nullptr) return QueryCardName(slot, pNameSize, pName);
    return ERROR_SUCCESS;
  });
}

// A read that answers short is 13 and leaves the slot as it was, whatever
// the thread's last error held before.
uint32_t QuerySerialNumber(uint32_t DeviceIndex, uint64_t* pSerial) {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData&) {
    return identity::ReadSerialNumber<TKelguardLayer>(slot, pSerial);
  });
}

uint32_t GetDeviceBySerialNumber(uint64_t Serial) {
  return identity::GetDeviceBySerialNumber<TKelguardLayer>(Serial);
}

uint32_t GetDeviceByEEPROMByte(uint8_t Data) {
  return identity::GetDeviceByEEPROMByte<TKelguardLayer>(Data);
}

// The empty pattern asks only whether slot 0 holds a board, and sets no
// last error.
uint32_t GetDeviceByEEPROMData(uint32_t StartAddress, uint32_t DataSize, void* pData) {
  return identity::GetDeviceByEEPROMData<TKelguardLayer>(StartAddress, DataSize, pData, [] {
    return DeviceSlotStatus(0) == ERROR_SUCCESS ? 0u : 0xFFFFFFFFu;
  });
}

uint32_t CustomEEPROMRead(uint32_t DeviceIndex, uint32_t StartAddress, uint32_t* pDataSize,
                          void* pData) {
  return win::Guarded([&] {
    return identity::CustomEEPROMRead<TKelguardLayer>(DeviceIndex, StartAddress, pDataSize, pData);
  });
}

uint32_t CustomEEPROMWrite(uint32_t DeviceIndex, uint32_t StartAddress, uint32_t DataSize,
                           void* pData) {
  return win::Guarded([&] {
    return identity::CustomEEPROMWrite<TKelguardLayer>(DeviceIndex, StartAddress, DataSize, pData);
  });
}

}  // namespace kelguard::api
