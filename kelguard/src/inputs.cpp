// The input and output side of the board: digital inputs with latches and
// debounce, digital outputs, the six analog values, the time stamp, the
// change-of-state events, and the chip reset (shared with Kelbus).
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "usb_layer.h"
#include "watchdog.h"

namespace kelguard {
namespace {

// InputStatusBlock: request 0x10 IN answers its first bytes (byte 0 counts
// the valid ones); the change-of-state pipe sends it whole in a record of
// up to 512 bytes.
constexpr uint8_t ReqInputs = 0x10;
constexpr uint16_t PeekSelector = 0;
constexpr uint16_t ReadSelector = 1;
constexpr size_t TimestampOffset = 2;
constexpr size_t EventOffset = 4;
constexpr size_t InputsOffset = 6;
constexpr size_t LatchAOffset = 7;
constexpr size_t LatchBOffset = 8;
constexpr size_t AnalogOffset = 9;
constexpr uint32_t TimestampBytes = 4;
constexpr uint32_t InputBytes = 7;
constexpr uint32_t LatchBytes = 9;
constexpr uint32_t AnalogBytes = 21;
// A change-of-state record is the whole block, one packet of the board.
constexpr uint32_t RecordBytes = 27;
constexpr uint32_t RecordBufferSize = 512;
// WaitForCOSMulti's items, in output order: the record bytes they come from.
constexpr std::array<size_t, 7> ItemOffsets = {6, 21, 24, 26, 7, 8, 5};

// Request 0x10 OUT: wIndex chooses outputs or debounce.
constexpr uint16_t AllOutputsIndex = 0;
constexpr uint16_t OneOutputIndex = 1;
constexpr uint16_t DebounceIndex = 0xFFFF;

// Request 0x40 OUT with this wIndex (wValue 0) ends a change-of-state wait.
constexpr uint16_t COSAbortIndex = 0x4A;
constexpr uint8_t Channels = 6;
using TAnalogValues = std::array<double, Channels>;

// A boolean the library writes.
constexpr uint32_t True32 = 0xFFFFFFFF;

// Outputs are cleared before anything is asked; a fault there is 998.
template <class T>
void Clear(T* p, const T& v) {
  win::StoreToCaller(p, v);
}

template <class T>
void Store(T* p, const T& v) {
  win::StoreToCaller(p, v, ERROR_INTERNAL_ERROR);
}

uint16_t Word(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// The first `size` bytes of the input status block. An answer that fails or
// comes short, by its count or its byte 0, is 13 whatever the transfer's
// error, and never a removal.
DWORD ReadInputBlock(uint32_t slot, uint16_t selector, std::span<uint8_t> block) {
  uint32_t size = static_cast<uint32_t>(block.size());
  if (VendorReadImpl(slot, ReqInputs, selector, 0, size, block.data()) != ERROR_SUCCESS ||
      size < block.size() || block[0] < block.size())
    return ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

DWORD WriteInputsRequest(uint32_t slot, uint16_t Index, uint16_t Value) {
  return VendorWriteImpl(slot, ReqInputs, Value, Index, 0, nullptr);
}

// Each word is taken as a double: the multiplication first, then the
// divisions, then the subtraction.
TAnalogValues ConvertAIValues(std::span<const uint8_t> words, bool Scaled) {
  TAnalogValues v{};
  v[0] = Celsius(Word(words, 0));
  v[1] = Word(words, 2) * 125.0 / 65536 - 6;
  for (size_t i = 2; i < Channels; ++i) v[i] = Word(words, 2 * i) * 1.25 / 32.767;
  if (!Scaled) return v;
  v[2] /= 71;
  v[3] /= 240;
  v[4] = v[4] / 3.32 - 208.15;
  if (v[4] > 100) v[4] = std::numeric_limits<double>::infinity();
  v[5] /= 0.24;
  return v;
}

// One thread sends the first switch request of a slot while the others
// wait; a failed one is sent again by the next read.
void EnableAnalogInputs(uint32_t slot, TDeviceData& d) {
  if (d.bAIEnabled) return;
  std::lock_guard lock(d.hAIMutex);
  if (!d.bAIEnabled &&
      VendorWriteImpl(slot, ReqWDG, AISwitchValue, AISwitchIndex, 0, nullptr) == ERROR_SUCCESS)
    d.bAIEnabled = true;
}

DWORD ReadAnalog(uint32_t slot, TDeviceData& d, bool Scaled, TAnalogValues& values) {
  EnableAnalogInputs(slot, d);
  std::array<uint8_t, AnalogBytes> block{};
  if (DWORD r = ReadInputBlock(slot, PeekSelector, block)) return r;
  values = ConvertAIValues(std::span(block).subspan(AnalogOffset), Scaled);
  return ERROR_SUCCESS;
}

DWORD ReadAllAnalog(uint32_t DeviceIndex, double* pValues, bool Scaled) {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    const TAnalogValues zero{};
    win::WriteToCaller(pValues, zero.data(), sizeof zero);
    TAnalogValues values{};
    if (DWORD r = ReadAnalog(slot, d, Scaled, values)) return r;
    win::WriteToCaller(pValues, values.data(), sizeof values, ERROR_INTERNAL_ERROR);
    return ERROR_SUCCESS;
  });
}

DWORD ReadOneAnalog(uint32_t DeviceIndex, uint8_t Channel, double* pValue, bool Scaled) {
  return win::Guarded([&]() -> DWORD {
    Clear(pValue, 0.0);
    if (Channel >= Channels) return ERROR_INVALID_INDEX;
    return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData& d) -> DWORD {
      TAnalogValues values{};
      if (DWORD r = ReadAnalog(slot, d, Scaled, values)) return r;
      Store(pValue, values[Channel]);
      return ERROR_SUCCESS;
    });
  });
}

DWORD ReadDIBlock(uint16_t Selector, uint32_t DeviceIndex, uint8_t* pData) {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData&) -> DWORD {
    Clear(pData, uint8_t{0});
    std::array<uint8_t, InputBytes> block{};
    if (DWORD r = ReadInputBlock(slot, Selector, block)) return r;
    Store(pData, block[InputsOffset]);
    return ERROR_SUCCESS;
  });
}

DWORD ReadDIBit(uint16_t Selector, uint32_t DeviceIndex, uint8_t Bit, uint32_t* pValue) {
  return win::Guarded([&]() -> DWORD {
    Clear(pValue, uint32_t{0});
    if (Bit >= 8) return ERROR_INVALID_INDEX;
    uint8_t inputs = 0;
    if (DWORD r = ReadDIBlock(Selector, DeviceIndex, &inputs)) return r;
    Store(pValue, (inputs >> Bit & 1) != 0 ? True32 : uint32_t{0});
    return ERROR_SUCCESS;
  });
}

DWORD WriteInputsExport(uint32_t DeviceIndex, uint16_t Index, uint16_t Value) {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData&) {
    return WriteInputsRequest(slot, Index, Value);
  });
}

// The next change-of-state record, the bytes received. A read cut short
// (with or without a failure) leaves the rest of its record in the board as
// a packet of its own; the next read that brings exactly that rest drops it
// and reads on, so a wait never takes the rest for a record.
DWORD ReadCOSRecord(uint32_t slot, TDeviceData& d, std::vector<uint8_t>& record) {
  for (;;) {
    record.resize(RecordBufferSize);
    uint32_t got = 0;
    const DWORD r = BulkTransfer(slot, COSEventPipe, record.data(), RecordBufferSize, got);
    if (got != 0) {
      const uint32_t rest = d.nCOSRest.exchange(0);
      if (got == rest) {
        if (r != ERROR_SUCCESS) return r;
        continue;
      }
      if (got < RecordBytes) d.nCOSRest = RecordBytes - got;
    }
    if (r != ERROR_SUCCESS) return r;
    record.resize(got);
    return ERROR_SUCCESS;
  }
}

// Blocks until the board sends a record: an event runs finish(record); the
// end of the wait gives 995.
template <class Finish>
DWORD WaitForCOSData(uint32_t DeviceIndex, Finish finish) {
  return WaitForRecordRead(DeviceIndex, ReadCOSRecord,
                           [&](const std::vector<uint8_t>& record) -> DWORD {
                             if (record.size() <= EventOffset) return ERROR_INVALID_DATA;
                             if ((record[EventOffset] & 1) == 0) return ERROR_OPERATION_ABORTED;
                             return finish(record);
                           });
}

// Count zero bytes at pItems, a piece at a time.
void ClearItems(uint8_t* pItems, int32_t Count) {
  static constexpr std::array<uint8_t, 4096> zeros{};
  for (size_t done = 0; done < static_cast<size_t>(Count);) {
    const size_t n = std::min(zeros.size(), static_cast<size_t>(Count) - done);
    win::WriteToCaller(pItems + done, zeros.data(), n);
    done += n;
  }
}

}  // namespace
}  // namespace kelguard

namespace kelguard::api {

uint32_t DI_ReadAll(uint32_t DeviceIndex, uint8_t* pData) {
  return ReadDIBlock(ReadSelector, DeviceIndex, pData);
}

uint32_t DI_PeekAll(uint32_t DeviceIndex, uint8_t* pData) {
  return ReadDIBlock(PeekSelector, DeviceIndex, pData);
}

uint32_t DI_Read1(uint32_t DeviceIndex, uint8_t Bit, uint32_t* pValue) {
  return ReadDIBit(ReadSelector, DeviceIndex, Bit, pValue);
}

uint32_t DI_Peek1(uint32_t DeviceIndex, uint8_t Bit, uint32_t* pValue) {
  return ReadDIBit(PeekSelector, DeviceIndex, Bit, pValue);
}

uint32_t DI_ReadLatched(uint32_t DeviceIndex, uint8_t* pLatchA, uint8_t* pLatchB) {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData&) -> DWORD {
    Clear(pLatchA, uint8_t{0});
    Clear(pLatchB, uint8_t{0});
    std::array<uint8_t, LatchBytes> block{};
    if (DWORD r = ReadInputBlock(slot, ReadSelector, block)) return r;
    Store(pLatchA, block[LatchAOffset]);
    Store(pLatchB, block[LatchBOffset]);
    return ERROR_SUCCESS;
  });
}

uint32_t ReadTimestamp(uint32_t DeviceIndex, uint16_t* pTimestamp) {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData&) -> DWORD {
    Clear(pTimestamp, uint16_t{0});
    std::array<uint8_t, TimestampBytes> block{};
    if (DWORD r = ReadInputBlock(slot, PeekSelector, block)) return r;
    Store(pTimestamp, Word(block, TimestampOffset));
    return ERROR_SUCCESS;
  });
}

uint32_t DI_SetDebounceAll(uint32_t DeviceIndex, uint8_t Debounce) {
  return WriteInputsExport(DeviceIndex, DebounceIndex, static_cast<uint16_t>(0xFF00 | Debounce));
}

// An input past 7 would make an empty mask: the request would change
// nothing while the call reported success.
uint32_t DI_SetDebounce1(uint32_t DeviceIndex, uint8_t Bit, uint8_t Debounce) {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData&) -> DWORD {
    if (Bit >= 8) return ERROR_INVALID_INDEX;
    return WriteInputsRequest(slot, DebounceIndex, static_cast<uint16_t>(0x100 << Bit | Debounce));
  });
}

uint32_t DI_SetDebounceSome(uint32_t DeviceIndex, uint8_t Mask, uint8_t Debounce) {
  return WriteInputsExport(DeviceIndex, DebounceIndex, static_cast<uint16_t>(Mask << 8 | Debounce));
}

uint32_t DO_WriteAll(uint32_t DeviceIndex, uint8_t Data) {
  return WriteInputsExport(DeviceIndex, AllOutputsIndex, Data);
}

uint32_t DO_Write1(uint32_t DeviceIndex, uint8_t Bit, uint32_t Value) {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData&) -> DWORD {
    if (Bit >= 8) return ERROR_INVALID_INDEX;
    return WriteInputsRequest(slot, OneOutputIndex, static_cast<uint16_t>(Bit << 8 | (Value != 0)));
  });
}

uint32_t AI_ReadAll(uint32_t DeviceIndex, double* pValues) {
  return ReadAllAnalog(DeviceIndex, pValues, false);
}

uint32_t AI_ReadAllEx(uint32_t DeviceIndex, double* pValues) {
  return ReadAllAnalog(DeviceIndex, pValues, true);
}

uint32_t AI_Read1(uint32_t DeviceIndex, uint8_t Channel, double* pValue) {
  return ReadOneAnalog(DeviceIndex, Channel, pValue, false);
}

uint32_t AI_Read1Ex(uint32_t DeviceIndex, uint8_t Channel, double* pValue) {
  return ReadOneAnalog(DeviceIndex, Channel, pValue, true);
}

uint32_t WaitForCOS(uint32_t DeviceIndex, uint8_t* pData) {
  return win::Guarded([&]() -> DWORD {
    Clear(pData, uint8_t{0});
    return WaitForCOSData(DeviceIndex, [&](const std::vector<uint8_t>& record) -> DWORD {
      if (record.size() <= InputsOffset) return ERROR_INVALID_DATA;
      Store(pData, record[InputsOffset]);
      return ERROR_SUCCESS;
    });
  });
}

uint32_t WaitForCOSMulti(uint32_t DeviceIndex, uint32_t* pTimestamp, int32_t Count,
                         uint8_t* pItems, double* pValues) {
  return win::Guarded([&]() -> DWORD {
    const bool items = Count > 0 && pItems != nullptr;
    if (pTimestamp != nullptr) Clear(pTimestamp, uint32_t{0});
    if (items) ClearItems(pItems, Count);
    if (pValues != nullptr) {
      const TAnalogValues zero{};
      win::WriteToCaller(pValues, zero.data(), sizeof zero);
    }
    return WaitForCOSData(DeviceIndex, [&](const std::vector<uint8_t>& record) -> DWORD {
      if (record.size() < RecordBytes) return ERROR_INVALID_DATA;
      if (pTimestamp != nullptr) Store(pTimestamp, uint32_t{Word(record, TimestampOffset)});
      const size_t n = items ? std::min(static_cast<size_t>(Count), ItemOffsets.size()) : 0;
      for (size_t k = 0; k < n; ++k) Store(pItems + k, record[ItemOffsets[k]]);
      if (pValues != nullptr) {
        const TAnalogValues values =
            ConvertAIValues(std::span(record).subspan(AnalogOffset), false);
        win::WriteToCaller(pValues, values.data(), sizeof values, ERROR_INTERNAL_ERROR);
      }
      return ERROR_SUCCESS;
    });
  });
}

uint32_t AbortCOSRequest(uint32_t DeviceIndex) {
  return GenericVendorWrite(DeviceIndex, ReqWDG, 0, COSAbortIndex, 0, nullptr);
}

uint32_t Kelguard_ResetChip(uint32_t DeviceIndex) {
  return win::Guarded([&] { return identity::ResetChip<TKelguardLayer>(DeviceIndex); });
}

}  // namespace kelguard::api
