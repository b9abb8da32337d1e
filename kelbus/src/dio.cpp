// Digital I/O: which lines are outputs and which are tristated, writes and
// reads by bit, byte or whole port, the clocked bulk stream in either
// direction, and the SPI device behind the board.
//
// Sizes, per board: D digital bytes, M = one direction bit per group
// (DIOConfigBits) in bytes, T = the tristate bits in bytes.
//
// The library keeps the last output bytes it wrote (LastDIOData): a bit or
// byte write changes that copy and sends it whole, since most boards only
// take whole-port writes. Firmware that offers a one-bit write (firmware
// 2.0 whose plug-and-play record says so) gets the bit alone.
#include <cstddef>
#include <initializer_list>
#include <span>
#include <utility>

#include "api.h"
#include "clocks.h"
#include "device.h"
#include "dio.h"

// Output pointers are proved writable before a read goes to the board, so a
// bad one fails the call with nothing asked.

namespace kelbus {
namespace {

constexpr uint8_t ReqDIOWrite = 0x10;
constexpr uint8_t ReqDIORead = 0x11;
constexpr uint8_t ReqDIOConfigure = 0x12;
constexpr uint8_t ReqDIOConfigurationQuery = 0x13;
constexpr uint8_t ReqDIOConfigureMasked = 0x1F;
constexpr uint8_t ReqDIOStreamOpenWrite = 0xBB;
constexpr uint8_t ReqDIOStreamOpenRead = 0xBC;
constexpr uint8_t ReqSPIWrite = 0xC0;
constexpr uint8_t ReqSPIRead = 0xC1;

constexpr uint32_t StreamReadPipe = 0x86;
constexpr uint32_t StreamWritePipe = 0x02;

// Flags of the clock block: a clock whose rate is 0 is off.
constexpr uint8_t WriteClockOff = 1;
constexpr uint8_t ReadClockOff = 2;

using TBytes = std::vector<uint8_t>;

struct TDIOSizes {
  uint32_t D;
  uint32_t M;
  uint32_t T;
};

TDIOSizes Sizes(const TDeviceData& d) {
  return {d.Caps.DIOBytes, (d.Caps.DIOConfigBits + 7) / 8, (d.Caps.Tristates + 7) / 8};
}

bool HasDIO(const TDeviceData& d) { return d.Caps.DIOBytes != 0; }
bool HasDIOAndTristates(const TDeviceData& d) { return HasDIO(d) && d.Caps.Tristates != 0; }
bool HasTristates(const TDeviceData& d) { return d.Caps.Tristates != 0; }
bool HasDIOStream(const TDeviceData& d) { return d.Caps.bDIOStream; }
bool HasSPI(const TDeviceData& d) { return d.Caps.bDIOSPI; }

// The one-bit write needs firmware 2.0 and a plug-and-play record long
// enough to say it has one.
bool HasOneBitWrite(TDeviceData& d) {
  return std::atomic_ref<bool>(d.Caps.bFirmware20) &&
         d.PNPData.PNPSize > offsetof(TPNPData, HasDIOWrite1) && d.PNPData.HasDIOWrite1 != 0;
}

// A byte flag goes on the wire sign-extended: 0xFF is 0xFFFF.
uint16_t SignExtended(uint8_t v) { return static_cast<uint16_t>(static_cast<int8_t>(v)); }

// `n` bytes the caller passes; a bad pointer fails the export with 1359.
TBytes FromCaller(const void* p, size_t n) {
  TBytes bytes(n);
  win::ReadFromCaller(bytes.data(), p, n, ERROR_INTERNAL_ERROR);
  return bytes;
}

TBytes Joined(std::initializer_list<std::span<const uint8_t>> parts) {
  TBytes out;
  for (std::span<const uint8_t> p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

DWORD Send(uint32_t slot, uint8_t request, uint16_t value, uint16_t index, const TBytes& data) {
  return VendorWriteImpl(slot, request, value, index, static_cast<uint32_t>(data.size()),
                         data.data());
}

// Changes the output copy and sends, under the copy's lock: two writers of
// one board never send a copy that lacks the other's change. The copy keeps
// the change when the request fails.
template <class Change, class Request>
DWORD UpdateOutputs(TDeviceData& d, Change change, Request request) {
  std::lock_guard lock(d.DIO.hDIOMutex);
  TBytes& outputs = d.DIO.LastDIOData;
  outputs.resize(d.Caps.DIOBytes);  // as the record sized it, also for a call racing a reopen
  change(outputs);
  return request(std::as_const(outputs));
}

DWORD WriteWhole(uint32_t slot, const TBytes& outputs) {
  return Send(slot, ReqDIOWrite, 0, 0, outputs);
}

// The board's input state of all lines, in a buffer of the library's own:
// bytes a short answer leaves out read as 0.
DWORD ReadLines(uint32_t slot, uint32_t D, TBytes& lines) {
  lines.assign(D, 0);
  uint32_t size = D;
  return VendorReadImpl(slot, ReqDIORead, 0, 0, size, lines.data());
}

// A value with its change mask for request 0x1F (see DIO_ConfigureMasked).
struct TMaskedPair {
  TBytes Value;
  TBytes Mask;
};

// A value given without its mask changes every byte; a mask given without
// its value applies the default value.
TMaskedPair MaskedPair(uint8_t DefaultValue, uint8_t DefaultMask, uint32_t Length,
                       const uint8_t* pValue, const uint8_t* pMask) {
  TMaskedPair pair;
  pair.Value = pValue != nullptr ? FromCaller(pValue, Length) : TBytes(Length, DefaultValue);
  if (pMask != nullptr)
    pair.Mask = FromCaller(pMask, Length);
  else
    pair.Mask = TBytes(Length, pValue != nullptr ? 0xFF : DefaultMask);
  return pair;
}

// One bulk transfer of a stream frame; a transfer that succeeds but moves
// fewer bytes than asked gives 38, a failed one its own code.
DWORD StreamBlock(uint32_t slot, uint32_t pipe, uint8_t* at, uint32_t bytes, uint32_t& moved) {
  moved = 0;
  const DWORD r = CallerBulkTransfer(slot, pipe, at, bytes, moved, ERROR_INTERNAL_ERROR);
  return r == ERROR_SUCCESS && moved < bytes ? ERROR_HANDLE_EOF : r;
}

uint32_t StreamPipe(const TDeviceData& d) {
  return d.DIO.bDIORead ? StreamReadPipe : StreamWritePipe;
}

}  // namespace

// The direction is recorded before the request is sent: no frame runs until
// the stream is open.
DWORD OpenDIOStream(uint32_t Slot, TDeviceData& d, bool IsRead, uint64_t& Stream) {
  TStreamGate::TOpening opening(d.DIO.DIOStream);
  Stream = opening.Stream();
  if (Stream == 0) return ERROR_TOO_MANY_OPEN_FILES;
  d.DIO.bDIORead = IsRead;
  const uint8_t request = IsRead ? ReqDIOStreamOpenRead : ReqDIOStreamOpenWrite;
  const DWORD r = Send(Slot, request, 0, 0, {});
  if (r == ERROR_SUCCESS) opening.Opened();
  return r;
}

// Full blocks of StreamingBlockSize samples, then the rest in one transfer;
// a short last transfer is no error, Moved shows it.
DWORD SendDIOFrame(uint32_t Slot, TDeviceData& d, const TStreamGate::TFrame& Frame,
                   uint32_t Points, uint16_t* pData, uint32_t& Moved) {
  const uint32_t pipe = StreamPipe(d);
  const uint32_t block = std::atomic_ref<uint32_t>(d.Caps.StreamingBlockSize);
  auto* at = reinterpret_cast<uint8_t*>(pData);
  Moved = 0;
  for (uint32_t left = Points;;) {
    if (!Frame.Live()) return ERROR_OPERATION_ABORTED;
    const bool last = left <= block;
    const uint32_t samples = last ? left : block;
    uint32_t moved = 0;
    DWORD r = StreamBlock(Slot, pipe, at, 2 * samples, moved);
    if (last && r == ERROR_HANDLE_EOF) r = ERROR_SUCCESS;
    // A full block counts what it moved whatever its result; the last
    // transfer only when it succeeds.
    if (!last || r == ERROR_SUCCESS) Moved += moved;
    if (last || r != ERROR_SUCCESS) return r;
    at += 2 * samples;
    left -= samples;
  }
}

// The stream's transfers in progress end (995), and the close returns once
// their frames have left: a wait of the caller's thread, as the frames are.
DWORD CloseDIOStream(uint32_t Slot, TDeviceData& d, uint64_t Stream) {
  return d.Waits.Run([&] {
    const uint32_t pipe = StreamPipe(d);
    const bool closed = d.DIO.DIOStream.Close([&] { AbortBulkPipe(Slot, pipe); }, Stream);
    return closed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

}  // namespace kelbus

namespace kelbus::api {

uint32_t DIO_Configure(uint32_t DeviceIndex, uint8_t Tristate, uint8_t* pOutMask, uint8_t* pData) {
  return RunExport(DeviceIndex, HasDIO, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (pOutMask == nullptr || pData == nullptr) return ERROR_INVALID_PARAMETER;
    const TDIOSizes s = Sizes(d);
    const TBytes data = FromCaller(pData, s.D);
    const TBytes mask = FromCaller(pOutMask, s.M);
    return UpdateOutputs(
        d, [&](TBytes& outputs) { outputs = data; },
        [&](const TBytes&) {
          return Send(slot, ReqDIOConfigure, SignExtended(Tristate), 0,
                      Joined({data, mask, TBytes(s.M, 0)}));
        });
  });
}

uint32_t DIO_ConfigureEx(uint32_t DeviceIndex, uint8_t* pOutMask, uint8_t* pData,
                         uint8_t* pTristateMask) {
  return RunExport(DeviceIndex, HasDIOAndTristates, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (pOutMask == nullptr || pData == nullptr || pTristateMask == nullptr)
      return ERROR_INVALID_PARAMETER;
    const TDIOSizes s = Sizes(d);
    const TBytes data = FromCaller(pData, s.D);
    const TBytes mask = FromCaller(pOutMask, s.M);
    const TBytes tristates = FromCaller(pTristateMask, s.T);
    return UpdateOutputs(
        d, [&](TBytes& outputs) { outputs = data; },
        [&](const TBytes&) {
          return Send(slot, ReqDIOConfigure, 0, static_cast<uint16_t>(s.D),
                      Joined({data, mask, tristates}));
        });
  });
}

// The output copy follows the data only where the data mask selects, as the
// board's lines do: a later bit or byte write then sends the lines the mask
// left alone as they were.
uint32_t DIO_ConfigureMasked(uint32_t DeviceIndex, uint8_t* pOuts, uint8_t* pOutsMask,
                             uint8_t* pData, uint8_t* pDataMask, uint8_t* pTristates,
                             uint8_t* pTristatesMask) {
  return RunExport(DeviceIndex, HasDIOAndTristates, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    const TDIOSizes s = Sizes(d);
    const TMaskedPair data = MaskedPair(0xFF, 0x00, s.D, pData, pDataMask);
    const TMaskedPair outs = MaskedPair(0x00, 0x00, s.M, pOuts, pOutsMask);
    const TMaskedPair tristates = MaskedPair(0x00, 0xFF, s.T, pTristates, pTristatesMask);
    return UpdateOutputs(
        d,
        [&](TBytes& outputs) {
          for (uint32_t i = 0; i < s.D; ++i)
            outputs[i] = static_cast<uint8_t>((outputs[i] & ~data.Mask[i]) |
                                              (data.Value[i] & data.Mask[i]));
        },
        [&](const TBytes&) {
          return Send(slot, ReqDIOConfigureMasked, 0, 0,
                      Joined({outs.Mask, outs.Value, data.Mask, data.Value, tristates.Mask,
                              tristates.Value}));
        });
  });
}

uint32_t DIO_ConfigurationQuery(uint32_t DeviceIndex, uint8_t* pOutMask, uint8_t* pTristateMask) {
  return RunExport(DeviceIndex, HasTristates, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (pOutMask == nullptr || pTristateMask == nullptr) return ERROR_INVALID_PARAMETER;
    const TDIOSizes s = Sizes(d);
    win::ProbeCallerWritable(pOutMask, s.M, ERROR_INTERNAL_ERROR);
    win::ProbeCallerWritable(pTristateMask, s.T, ERROR_INTERNAL_ERROR);
    TBytes answer(s.M + s.T, 0);
    uint32_t size = s.M + s.T;
    if (DWORD r = VendorReadImpl(slot, ReqDIOConfigurationQuery, 0, static_cast<uint16_t>(s.D),
                                 size, answer.data()))
      return r;
    win::WriteToCaller(pOutMask, answer.data(), s.M, ERROR_INTERNAL_ERROR);
    win::WriteToCaller(pTristateMask, answer.data() + s.M, s.T, ERROR_INTERNAL_ERROR);
    return ERROR_SUCCESS;
  });
}

uint32_t DIO_Write1(uint32_t DeviceIndex, uint32_t BitIndex, uint8_t Value) {
  return RunExport(DeviceIndex, HasDIO, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (BitIndex / 8 >= d.Caps.DIOBytes) return ERROR_INVALID_ADDRESS;
    const auto bit = static_cast<uint8_t>(1u << (BitIndex % 8));
    return UpdateOutputs(
        d,
        [&](TBytes& outputs) {
          uint8_t& byte = outputs[BitIndex / 8];
          byte = static_cast<uint8_t>(Value != 0 ? byte | bit : byte & ~bit);
        },
        [&](const TBytes& outputs) {
          if (!HasOneBitWrite(d)) return WriteWhole(slot, outputs);
          return Send(slot, ReqDIOWrite, SignExtended(Value), static_cast<uint16_t>(BitIndex), {});
        });
  });
}

uint32_t DIO_Write8(uint32_t DeviceIndex, uint32_t ByteIndex, uint8_t Value) {
  return RunExport(DeviceIndex, HasDIO, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (ByteIndex >= d.Caps.DIOBytes) return ERROR_INVALID_ADDRESS;
    return UpdateOutputs(
        d, [&](TBytes& outputs) { outputs[ByteIndex] = Value; },
        [&](const TBytes& outputs) { return WriteWhole(slot, outputs); });
  });
}

uint32_t DIO_WriteAll(uint32_t DeviceIndex, uint8_t* pData) {
  return RunExport(DeviceIndex, HasDIO, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    const TBytes data = FromCaller(pData, d.Caps.DIOBytes);
    return UpdateOutputs(
        d, [&](TBytes& outputs) { outputs = data; },
        [&](const TBytes& outputs) { return WriteWhole(slot, outputs); });
  });
}

uint32_t DIO_Read1(uint32_t DeviceIndex, uint32_t BitIndex, uint8_t* pBit) {
  return RunExport(DeviceIndex, HasDIO, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (BitIndex / 8 >= d.Caps.DIOBytes) return ERROR_INVALID_ADDRESS;
    win::ProbeCallerWritable(pBit, 1, ERROR_INTERNAL_ERROR);
    TBytes lines;
    if (DWORD r = ReadLines(slot, d.Caps.DIOBytes, lines)) return r;
    StoreToCaller(pBit, static_cast<uint8_t>((lines[BitIndex / 8] >> (BitIndex % 8)) & 1));
    return ERROR_SUCCESS;
  });
}

uint32_t DIO_Read8(uint32_t DeviceIndex, uint32_t ByteIndex, uint8_t* pByte) {
  return RunExport(DeviceIndex, HasDIO, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (ByteIndex >= d.Caps.DIOBytes) return ERROR_INVALID_ADDRESS;
    win::ProbeCallerWritable(pByte, 1, ERROR_INTERNAL_ERROR);
    TBytes lines;
    if (DWORD r = ReadLines(slot, d.Caps.DIOBytes, lines)) return r;
    StoreToCaller(pByte, lines[ByteIndex]);
    return ERROR_SUCCESS;
  });
}

// Straight into the caller's buffer: a fault on it is the transport's 998.
uint32_t DIO_ReadAll(uint32_t DeviceIndex, uint8_t* pData) {
  return RunExport(DeviceIndex, HasDIO, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    uint32_t size = d.Caps.DIOBytes;
    return VendorReadImpl(slot, ReqDIORead, 0, 0, size, pData);
  });
}

uint32_t DIO_StreamOpen(uint32_t DeviceIndex, uint32_t IsRead) {
  return RunExport(DeviceIndex, HasDIOStream, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    uint64_t stream = 0;
    return OpenDIOStream(slot, d, IsRead != 0, stream);
  });
}

// Either rate may be set with the stream closed; each comes back as the rate
// the oscillator reaches.
uint32_t DIO_StreamSetClocks(uint32_t DeviceIndex, double* ReadClockHz, double* WriteClockHz) {
  return RunExport(DeviceIndex, HasDIOStream, [&](uint32_t slot, TDeviceData&) -> DWORD {
    double write = LoadFromCaller(WriteClockHz);
    double read = LoadFromCaller(ReadClockHz);
    const auto flags =
        static_cast<uint8_t>((write == 0.0 ? WriteClockOff : 0) | (read == 0.0 ? ReadClockOff : 0));
    const uint16_t writeCode = OscillatorClockCode(write);
    StoreToCaller(WriteClockHz, write);
    const uint16_t readCode = OscillatorClockCode(read);
    StoreToCaller(ReadClockHz, read);
    const TStreamClockBlock block = StreamClockBlock(flags, writeCode, readCode);
    return VendorWriteImpl(slot, ReqStreamClocks, 0, 0, block.size(), block.data());
  });
}

// A frame runs while its stream is open: one closed under it stops before
// its next transfer, or with the transfer in progress. The whole frame is
// a wait of the caller's thread, so the slot's close and the library's end
// wait until it has left the stream.
uint32_t DIO_StreamFrame(uint32_t DeviceIndex, uint32_t FramePoints, uint16_t* pFrameData,
                         uint32_t* BytesTransferred) {
  return Guarded([&]() -> DWORD {
    StoreToCaller(BytesTransferred, uint32_t{0});
    return RunExport(DeviceIndex, HasDIOStream, [&](uint32_t slot, TDeviceData& d) -> DWORD {
      return d.Waits.Run([&]() -> DWORD {
        const TStreamGate::TFrame frame(d.DIO.DIOStream);
        if (!frame) return ERROR_FILE_NOT_FOUND;
        if (FramePoints == 0) return ERROR_INVALID_PARAMETER;
        uint32_t moved = 0;
        const DWORD r = SendDIOFrame(slot, d, frame, FramePoints, pFrameData, moved);
        StoreToCaller(BytesTransferred, moved);
        return r;
      });
    });
  });
}

uint32_t DIO_StreamClose(uint32_t DeviceIndex) {
  return RunExport(DeviceIndex, HasDIOStream,
                   [&](uint32_t slot, TDeviceData& d) { return CloseDIOStream(slot, d); });
}

uint32_t DIO_SPI_Write(uint32_t DeviceIndex, uint8_t Address, uint8_t Register, uint8_t Value) {
  return RunExport(DeviceIndex, HasSPI, [&](uint32_t slot, TDeviceData&) -> DWORD {
    return Send(slot, ReqSPIWrite, Value, static_cast<uint16_t>(Address << 8 | Register), {});
  });
}

uint32_t DIO_SPI_Read(uint32_t DeviceIndex, uint8_t Address, uint8_t Register, uint8_t* pValue) {
  return RunExport(DeviceIndex, HasSPI, [&](uint32_t slot, TDeviceData&) -> DWORD {
    win::ProbeCallerWritable(pValue, 1, ERROR_INTERNAL_ERROR);
    uint8_t value = 0;
    uint32_t size = 1;
    if (DWORD r = VendorReadImpl(slot, ReqSPIRead, 0, static_cast<uint16_t>(Address << 8 | Register),
                                 size, &value))
      return r;
    StoreToCaller(pValue, value);
    return ERROR_SUCCESS;
  });
}

}  // namespace kelbus::api
