// Opening a slot record: the product ID from the device descriptor, the
// firmware-2.0 answer and plug-and-play record, and the capabilities from
// the product table (products.cpp). Also QueryDeviceInfo.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "api.h"
#include "device.h"
#include "kelcommon/slot_table.h"
#include "products.h"
#include "usb_layer.h"

namespace kelbus {

namespace slots = kelcommon::slots;

namespace {

constexpr uint32_t DeviceDescriptorSize = 18;
constexpr size_t ProductIdOffset = 10;

// The acquisitions and the pulse-width monitor of an earlier record end:
// their references go, and threads still running (a caller's rescan while it
// acquires) are interrupted, never waited for. The fast scans' saved blocks
// go too: they belong to the board the record held.
void DropAcquisitions(uint32_t Slot) {
  TDeviceData& d = DeviceTable[Slot];
  TADCState::TAcquisitions dropped;  // released after the lock
  std::shared_ptr<TCtrMonitorThread> monitor;
  {
    std::lock_guard lock(d.hWorkerMutex);
    dropped = std::exchange(d.ADC.Acq, {});
    monitor = std::exchange(d.CTR.CtrMonitorThread, nullptr);
  }
  InterruptSlotWorkers(Slot);
  std::lock_guard fast(d.ADC.hFastScanMutex);
  d.ADC.Fast = {};
}

// ---- Device descriptor ---------------------------------------------------

DWORD ReadDeviceDescriptor(uint32_t Slot, std::array<uint8_t, DeviceDescriptorSize>& desc) {
  uint32_t got = DeviceDescriptorSize;
  if (DWORD r = SlotTransport(Slot).ReadDeviceDescriptor(Slot, desc.data(), got)) return r;
  return got < DeviceDescriptorSize ? ERROR_READ_FAULT : ERROR_SUCCESS;
}

}  // namespace

DWORD OpenDeviceRecord(uint32_t Slot) {
  TDeviceData& d = DeviceTable[Slot];
  if (DWORD r = slots::PresenceCode(d)) return r;
  if (d.bOpen) return ERROR_SUCCESS;
  std::lock_guard lock(d.hOpenMutex);
  if (DWORD r = slots::PresenceCode(d)) return r;
  if (d.bOpen) return ERROR_SUCCESS;
  d.PID = 0xFFFFFFFF;
  std::array<uint8_t, DeviceDescriptorSize> desc{};
  if (DWORD r = ReadDeviceDescriptor(Slot, desc)) return r;
  d.PID = static_cast<uint32_t>(desc[ProductIdOffset] | desc[ProductIdOffset + 1] << 8);
  DropAcquisitions(Slot);
  // The row's value replaces every capability, the cached answers included;
  // the plug-and-play read then asks the board again.
  const auto row = ProductRow(d.PID);
  d.Caps = row ? row->Caps : TDeviceCaps{};
  if (row && row->DACsUsed) d.DAC.DACsUsed = *row->DACsUsed;
  ReadPNPData(Slot);
  if (d.Caps.DIOConfigBits == 0) d.Caps.DIOConfigBits = d.Caps.DIOBytes;
  {
    std::lock_guard dio(d.DIO.hDIOMutex);
    d.DIO.LastDIOData.resize(d.Caps.DIOBytes);
  }
  d.bOpen = true;
  return ERROR_SUCCESS;
}

DWORD CheckFirmware20(uint32_t Slot) {
  std::atomic_ref<bool> firmware20(DeviceTable[Slot].Caps.bFirmware20);
  if (firmware20) return ERROR_SUCCESS;
  uint8_t answer[3] = {};
  uint32_t size = sizeof answer;
  if (DWORD r = ControlReadOwnTransport(Slot, 0xA3, 0x8000, 1, size, answer)) return r;
  if (size < 3 || answer[0] == 0xFF || answer[0] < 3 || (answer[2] & 2) == 0)
    return ERROR_NOT_SUPPORTED;
  firmware20 = true;
  return ERROR_SUCCESS;
}

void ReadPNPData(uint32_t Slot) {
  TPNPData& pnp = DeviceTable[Slot].PNPData;
  pnp = TPNPData{};
  if (CheckFirmware20(Slot) != ERROR_SUCCESS) return;
  uint8_t record[sizeof(TPNPData)] = {};
  uint32_t size = sizeof record;
  if (ControlReadOwnTransport(Slot, 0x3F, 0, 0, size, record) != ERROR_SUCCESS) return;
  std::memcpy(&pnp, record, sizeof record);
  if (pnp.PNPSize == 0xFF)
    pnp.PNPSize = 0;
  else
    pnp.PNPSize = static_cast<uint8_t>(std::min<uint32_t>(pnp.PNPSize, size));
}

}  // namespace kelbus

namespace kelbus::api {

uint32_t QueryDeviceInfo(uint32_t DeviceIndex, uint32_t* pPID, uint32_t* pNameSize, char* pName,
                         uint32_t* pDIOBytes, uint32_t* pCounters) {
  return Guarded([&]() -> DWORD {
    uint32_t slot = DeviceIndex;
    if (DWORD r = CheckDeviceIndex(slot)) return r;
    TDeviceData& d = DeviceTable[slot];
    if (!d.bGotHandle) ScanDevices();
    if (DWORD r = OpenDeviceRecord(slot)) return r;
    if (pPID != nullptr) StoreToCaller(pPID, d.PID);
    if (pDIOBytes != nullptr) StoreToCaller(pDIOBytes, d.Caps.DIOBytes);
    if (pCounters != nullptr) StoreToCaller(pCounters, d.Caps.Counters);
    if (pNameSize == nullptr) return ERROR_SUCCESS;
    if (!d.Caps.bGetName) {
      StoreToCaller(pNameSize, uint32_t{0});
      return ERROR_SUCCESS;
    }
    return identity::ReadProductName<TKelbusLayer>(slot, pNameSize, pName);
  });
}

}  // namespace kelbus::api
