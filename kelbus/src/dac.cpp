// Immediate analog output: one output or several at once, the board-wide
// output range, and the per-channel calibration tables kept in flash.
//
// Boards whose outputs hang off the clocked digital stream have no
// immediate request: a value goes out as a two-sample waveform through that
// stream.
//
// A calibration file is text, one integer a line, 65,536 of them: entry i is
// what output code i of the channel becomes. Channel c's table takes flash
// sectors 2c and 2c + 1, one 16-bit little-endian word per entry.
#include "dac.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "clocks.h"
#include "these_utils.h"
#include "win/files.h"

namespace kelbus {
namespace {

constexpr uint8_t ReqDACImmediate = 0xB3;
constexpr uint8_t ReqDACBoardRange = 0xB7;
constexpr uint8_t ReqDACClearChannelCal = 0xF0;

// The digital-stream boards take an immediate value as two equal samples at
// this rate.
constexpr double ImmediateStreamHz = 1048576.0;
// Range flag of those boards: 2 or more in the first byte of their 0xB7
// answer means the output must be re-centred before the range changes.
constexpr uint8_t RecentreFrom = 2;
constexpr uint16_t MidScale = 0x8000;

// One group of the several-outputs request: a change mask, then eight
// values, each low byte first.
constexpr uint32_t GroupOutputs = 8;
constexpr uint32_t GroupBytes = 1 + 2 * GroupOutputs;

constexpr uint32_t CalEntries = 65536;
constexpr uint32_t CalTableBytes = 2 * CalEntries;
constexpr uint32_t CalSectorsPerChannel = 2;
constexpr uint32_t CalChannelShift = 17;
// Room for 65,536 entries of 128 characters a line; a longer file is read no
// further.
constexpr size_t MaxCalFileBytes = size_t{8} << 20;

bool HasImmediateDACs(const TDeviceData& d) { return d.Caps.ImmDACs != 0; }
bool HasBoardRange(const TDeviceData& d) { return d.Caps.bDACDIOStream || d.Caps.bDACBoardRange; }
bool HasChannelCal(const TDeviceData& d) {
  return d.Caps.FlashSectors != 0 && d.Caps.bDACChannelCal;
}

// ---- calibration file --------------------------------------------------------

// The file's first MaxCalFileBytes followed by a carriage return. A file
// that goes on past them is cut after its last whole line, so no entry is
// read cut short.
DWORD ReadCalText(const std::string& path, std::string& text) {
  if (DWORD r = win::ReadRegularFileHead(path.c_str(), MaxCalFileBytes + 1, text)) return r;
  if (text.size() > MaxCalFileBytes)
    text.resize(text.find_last_of("\r\n", MaxCalFileBytes - 1) + 1);  // none: nothing is kept
  text.push_back('\r');
  return ERROR_SUCCESS;
}

std::string_view Trimmed(std::string_view s) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<uint32_t> DigitValue(char c, uint32_t base) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (base == 16 && IsHexDigit(c)) return HexDigitValue(c);
  return std::nullopt;
}

// A 32-bit signed integer: an optional sign, then decimal digits, or hex
// digits after "$", "x" or "0x". Hex takes all 32 bits ("$FFFFFFFF" is -1).
std::optional<uint32_t> CalValue(std::string_view s) {
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  uint32_t base = 10;
  for (std::string_view prefix : {"$", "0x", "0X", "x", "X"})
    if (s.starts_with(prefix)) {
      base = 16;
      s.remove_prefix(prefix.size());
      break;
    }
  if (s.empty()) return std::nullopt;
  const uint64_t limit = base == 16 ? 0xFFFFFFFFu : negative ? 0x80000000u : 0x7FFFFFFFu;
  uint64_t value = 0;
  for (char c : s) {
    const std::optional<uint32_t> digit = DigitValue(c, base);
    if (!digit) return std::nullopt;
    value = value * base + *digit;
    if (value > limit) return std::nullopt;
  }
  const auto bits = static_cast<uint32_t>(value);
  return negative ? 0u - bits : bits;
}

}  // namespace

DWORD ParseCalText(std::string& text, std::vector<uint16_t>& table) {
  std::ranges::replace(text, '\n', '\r');
  table.assign(CalEntries, 0);
  size_t pos = 1;
  for (uint32_t entry = 0; entry < CalEntries;) {
    const size_t end = CharPosFrom('\r', text, pos);
    if (end == 0) return ERROR_HANDLE_EOF;
    if (end > pos) {
      const std::optional<uint32_t> value =
          CalValue(Trimmed(std::string_view(text).substr(pos - 1, end - pos)));
      if (!value) return ERROR_INVALID_DATA;
      table[entry++] = static_cast<uint16_t>(*value);
    }
    pos = end + 1;
  }
  return ERROR_SUCCESS;
}

namespace {

DWORD ReadCalFile(const std::string& path, std::vector<uint16_t>& table) {
  std::string text;
  if (DWORD r = ReadCalText(path, text)) return r;
  return ParseCalText(text, table);
}

DWORD EraseChannelTable(uint32_t Slot, uint32_t Channel) {
  const auto first = static_cast<int32_t>(CalSectorsPerChannel * Channel);
  if (DWORD r = api::Kelbus_FlashEraseSector(Slot, first)) return r;
  return api::Kelbus_FlashEraseSector(Slot, first + 1);
}

DWORD ClearChannelCal(uint32_t Slot, uint32_t Channel) {
  if (DWORD r = EraseChannelTable(Slot, Channel)) return r;
  return VendorWriteImpl(Slot, ReqDACClearChannelCal, 0, static_cast<uint16_t>(Channel), 0,
                         nullptr);
}

// The whole file is parsed before the flash is touched.
DWORD StoreChannelCal(uint32_t Slot, uint32_t Channel, const std::string& path) {
  std::vector<uint16_t> table;
  if (DWORD r = ReadCalFile(path, table)) return r;
  if (DWORD r = EraseChannelTable(Slot, Channel)) return r;
  return api::Kelbus_FlashWrite(Slot, Channel << CalChannelShift, CalTableBytes, table.data());
}

// ---- several outputs -----------------------------------------------------------

// The last value given to each output, by entries read from the caller in
// pieces: the caller's count never decides how much is kept.
struct TMultiValues {
  std::vector<std::optional<uint16_t>> Values;
  uint32_t Highest = 0;
  uint16_t LastValue = 0;
};

TMultiValues ReadEntries(const uint16_t* pEntries, uint32_t Count, uint32_t Outputs) {
  constexpr uint32_t Piece = 4096;
  TMultiValues m;
  m.Values.resize(Outputs);
  std::array<uint16_t, 2 * Piece> entries{};
  for (uint64_t done = 0; done < Count;) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(Piece, Count - done));
    win::ReadFromCaller(entries.data(), pEntries + 2 * done, 4 * size_t{n}, ERROR_INTERNAL_ERROR);
    for (uint32_t k = 0; k < n; ++k) {
      const uint16_t channel = entries[2 * k];
      m.LastValue = entries[2 * k + 1];
      m.Highest = std::max<uint32_t>(m.Highest, channel);
      if (channel < Outputs) m.Values[channel] = m.LastValue;
    }
    done += n;
  }
  return m;
}

std::vector<uint8_t> MultiDataStage(const TMultiValues& m) {
  std::vector<uint8_t> stage((m.Highest / GroupOutputs + 1) * GroupBytes, 0);
  for (uint32_t channel = 0; channel <= m.Highest; ++channel) {
    if (!m.Values[channel]) continue;
    uint8_t* group = stage.data() + channel / GroupOutputs * GroupBytes;
    const uint32_t j = channel % GroupOutputs;
    group[0] = static_cast<uint8_t>(group[0] | 1u << j);
    group[1 + 2 * j] = static_cast<uint8_t>(*m.Values[channel]);
    group[2 + 2 * j] = static_cast<uint8_t>(*m.Values[channel] >> 8);
  }
  return stage;
}

DWORD ImmediateValue(uint32_t Slot, const TDeviceData& d, uint16_t Channel, uint16_t Value) {
  if (!d.Caps.bDACDIOStream)
    return VendorWriteImpl(Slot, ReqDACImmediate, Value, Channel, 0, nullptr);
  double clock = ImmediateStreamHz;
  const uint16_t samples[2] = {Value, Value};
  return DACDigitalStreamOneShot(Slot, OscillatorClockCode(clock), samples, 2);
}

}  // namespace

DWORD SendWriteClock(uint32_t Slot, uint16_t Code) {
  const TStreamClockBlock block = StreamClockBlock(0, Code, 0);
  return VendorWriteImpl(Slot, ReqStreamClocks, 0, 0, block.size(), block.data());
}

namespace api {

// The immediate outputs run as the analog-output owner: no stream opens
// between the test that none is open and the value going out.
uint32_t DACDirect(uint32_t DeviceIndex, uint16_t Channel, uint16_t Value) {
  return RunExport(DeviceIndex, HasImmediateDACs, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    return AsDACOwner(d, [&]() -> DWORD {
      if (DACStreamBusy(d)) return ERROR_TOO_MANY_OPEN_FILES;
      if (Channel >= d.Caps.ImmDACs) return ERROR_INVALID_ADDRESS;
      return ImmediateValue(slot, d, Channel, Value);
    });
  });
}

// A digital-stream board has one output: it takes the last entry's value.
uint32_t DACMultiDirect(uint32_t DeviceIndex, uint16_t* pDACData, uint32_t DACDataCount) {
  return RunExport(DeviceIndex, HasImmediateDACs, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    return AsDACOwner(d, [&]() -> DWORD {
      if (DACStreamBusy(d)) return ERROR_TOO_MANY_OPEN_FILES;
      if (DACDataCount == 0) return ERROR_SUCCESS;
      const TMultiValues m = ReadEntries(pDACData, DACDataCount, d.Caps.ImmDACs);
      if (m.Highest >= d.Caps.ImmDACs) return ERROR_INVALID_ADDRESS;
      if (d.Caps.bDACDIOStream) return ImmediateValue(slot, d, 0, m.LastValue);
      const std::vector<uint8_t> stage = MultiDataStage(m);
      return VendorWriteImpl(slot, ReqDACImmediate, 0, 0, static_cast<uint32_t>(stage.size()),
                             stage.data());
    });
  });
}

// The digital-stream boards ignore the range asked for: they toggle their
// own, re-centring the output first when their answer says so.
uint32_t DACSetBoardRange(uint32_t DeviceIndex, uint32_t RangeCode) {
  return RunExport(DeviceIndex, HasBoardRange, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (!d.Caps.bDACDIOStream)
      return VendorWriteImpl(slot, ReqDACBoardRange, static_cast<uint16_t>(RangeCode), 0, 0,
                             nullptr);
    uint8_t answer[2] = {};  // a short answer leaves zeros
    uint32_t size = sizeof answer;
    if (DWORD r = VendorReadImpl(slot, ReqDACBoardRange, 0, 0, size, answer)) return r;
    if (answer[0] >= RecentreFrom)
      if (DWORD r = DACDirect(slot, 0, answer[1] != 0 ? MidScale : 0)) return r;
    return VendorWriteImpl(slot, ReqDACBoardRange, 0, 0, 0, nullptr);
  });
}

uint32_t DACSetChannelCal(uint32_t DeviceIndex, uint32_t Channel, const char* CalFileName) {
  return RunExport(DeviceIndex, HasChannelCal, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (Channel >= d.Caps.ImmDACs) return ERROR_INVALID_ADDRESS;
    const std::string name = win::ReadTextFromCaller(CalFileName, ERROR_INTERNAL_ERROR);
    if (name == ":1TO1:" || name == ":NONE:") return ClearChannelCal(slot, Channel);
    return StoreChannelCal(slot, Channel, name);
  });
}

}  // namespace api
}  // namespace kelbus
