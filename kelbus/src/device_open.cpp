// Opening a slot record: the product ID from the device descriptor, the
// firmware-2.0 answer and plug-and-play record, and the per-product
// capability table every family asks. Also QueryDeviceInfo.
#include <algorithm>
#include <array>
#include <cstring>

#include "api.h"
#include "device.h"
#include "winusb_api.h"

namespace kelbus {
namespace {

constexpr uint32_t DeviceDescriptorSize = 18;
constexpr size_t ProductIdOffset = 10;

// ---- Product table -------------------------------------------------------

void DIO(TDeviceData& d, uint32_t bytes, uint32_t tristates) {
  d.DIOBytes = bytes;
  d.Tristates = tristates;
}

void Counters(TDeviceData& d, uint32_t blocks, double rootClock) {
  d.Counters = blocks;
  d.RootClock = rootClock;
}

void DACStreamBoard(TDeviceData& d, uint32_t) {
  d.bDACStream = true;
  d.ImmDACs = 8;
  d.DACsUsed = 5;
}

void DACBoard(TDeviceData& d, uint32_t) { d.ImmDACs = 8; }

void Board8001(TDeviceData& d, uint32_t) {
  DIO(d, 4, 1);
  Counters(d, 3, 3000000.0);
  d.bSetCustomClocks = true;
  d.bDIODebounce = true;
}

void Board8004(TDeviceData& d, uint32_t) {
  DIO(d, 4, 1);
  d.DIOConfigBits = 32;
  d.bSetCustomClocks = true;
}

void Board8005(TDeviceData& d, uint32_t) {
  DIO(d, 3, 1);
  d.DIOConfigBits = 4;
  d.bDIODebounce = true;
}

void Board8006(TDeviceData& d, uint32_t pid) {
  Board8005(d, pid);
  Counters(d, 2, 10000000.0);
  d.bSetCustomClocks = true;
}

void DIOStreamBoard(TDeviceData& d, uint32_t) {
  DIO(d, 1, 0);
  d.bDIOStream = true;
  d.bDIOSPI = true;
  d.bClearFIFO = true;
}

void DIOStreamDACBoard(TDeviceData& d, uint32_t pid) {
  DIOStreamBoard(d, pid);
  DIO(d, 4, 2);
  d.bDACDIOStream = true;
  d.ImmDACs = 1;
}

void WatchdogBoard(TDeviceData& d, uint32_t) {
  DIO(d, 4, 1);
  d.WDGBytes = 2;
}

void CounterBoard(TDeviceData& d, uint32_t) {
  Counters(d, 5, 10000000.0);
  d.bGateSelectable = true;
}

template <uint32_t Bytes>
void DIOBoard(TDeviceData& d, uint32_t) {
  DIO(d, Bytes, 1);
}

void ImmADCBoard(TDeviceData& d, uint32_t) {
  DIO(d, 2, 1);
  d.ImmADCs = 2;
  d.ImmADCPostScale = 0.8192;
}

// The bulk analog-input boards; the 81xx IDs add board-wide analog outputs.
void ADCBoard(TDeviceData& d, uint32_t pid, uint32_t muxChannels, uint32_t configBytes,
              uint8_t rangeShift) {
  DIO(d, 2, 1);
  Counters(d, 1, 10000000.0);
  d.bADCBulk = true;
  d.ADCChannels = 16;
  d.ADCMUXChannels = muxChannels;
  d.ConfigBytes = configBytes;
  d.RangeShift = rangeShift;
  d.bClearFIFO = true;
  if (pid & 0x100) {
    d.bDACBoardRange = true;
    d.ImmDACs = 4;
  }
}

void ADC16Board(TDeviceData& d, uint32_t pid) { ADCBoard(d, pid, 16, 20, 0); }
void ADC64Board(TDeviceData& d, uint32_t pid) { ADCBoard(d, pid, 64, 21, 2); }
void ADCWideBoard(TDeviceData& d, uint32_t pid) {
  ADCBoard(d, pid, (((pid - 0x804A) & ~0x100u) / 5 + 1) * 32, 21, 3);
}

void DACCalBoard(TDeviceData& d, uint32_t pid) {
  static constexpr uint32_t OutputsByPID[4] = {16, 12, 8, 4};
  DIO(d, 2, 1);
  d.FlashSectors = 32;
  d.bDACBoardRange = true;
  d.bDACChannelCal = true;
  d.bDACSlowWaveStream = true;
  d.ImmDACs = OutputsByPID[(pid & 6) >> 1];
  d.DACsUsed = static_cast<int32_t>(d.ImmDACs);
  if ((pid & 1) == 0) d.ImmADCs = 2;
}

void DIOStreamDAC2Board(TDeviceData& d, uint32_t) {
  DIO(d, 2, 1);
  d.bDIOStream = true;
  d.bClearFIFO = true;
  d.bDACDIOStream = true;
  d.ImmDACs = 1;
}

void ADCDIOStreamBoard(TDeviceData& d, uint32_t) {
  DIO(d, 2, 0);
  d.RootClock = 1000000.0;
  d.bDIOStream = true;
  d.bADCDIOStream = true;
  d.ADCChannels = 2;
  d.ADCMUXChannels = 2;
  d.ConfigBytes = 2;
  d.bClearFIFO = true;
}

struct ProductRow {
  uint16_t first;
  uint16_t last;
  void (*apply)(TDeviceData&, uint32_t pid);
};

constexpr ProductRow ProductTable[] = {
    {0x4001, 0x4002, DACStreamBoard},    {0x4003, 0x4003, DACBoard},
    {0x8001, 0x8001, Board8001},         {0x8002, 0x8002, DIOBoard<6>},
    {0x8003, 0x8003, DIOBoard<12>},      {0x8004, 0x8004, Board8004},
    {0x8005, 0x8005, Board8005},         {0x8006, 0x8006, Board8006},
    {0x8008, 0x800A, DIOStreamBoard},    {0x800C, 0x800F, DIOStreamDACBoard},
    {0x8010, 0x8012, WatchdogBoard},     {0x8014, 0x8016, WatchdogBoard},
    {0x8018, 0x801A, WatchdogBoard},     {0x801C, 0x801F, WatchdogBoard},
    {0x8020, 0x8020, CounterBoard},      {0x8030, 0x8031, DIOBoard<2>},
    {0x8032, 0x8033, DIOBoard<3>},       {0x8036, 0x8037, ImmADCBoard},
    {0x803C, 0x803E, DIOBoard<9>},       {0x8040, 0x8044, ADC16Board},
    {0x805F, 0x805F, ADC16Board},        {0x8140, 0x8144, ADC16Board},
    {0x815F, 0x815F, ADC16Board},        {0x8045, 0x8049, ADC64Board},
    {0x8145, 0x8149, ADC64Board},        {0x804A, 0x805E, ADCWideBoard},
    {0x814A, 0x815E, ADCWideBoard},      {0x8060, 0x8060, DACCalBoard},
    {0x8070, 0x807F, DACCalBoard},       {0x8068, 0x8068, DIOStreamDAC2Board},
    {0x8180, 0x8180, ADCDIOStreamBoard},
};

void ApplyProductRow(TDeviceData& d) {
  for (const ProductRow& row : ProductTable) {
    if (d.PID < row.first || d.PID > row.last) continue;
    d.bGetName = true;
    row.apply(d, d.PID);
    return;
  }
}

void ResetCapabilities(TDeviceData& d) {
  d.DIOBytes = d.DIOConfigBits = d.Counters = d.Tristates = 0;
  d.RootClock = 0.0;
  d.bGetName = d.bGateSelectable = false;
  d.ConfigBytes = d.ImmDACs = d.ImmADCs = d.ADCChannels = d.ADCMUXChannels = 0;
  d.bDACBoardRange = d.bDACChannelCal = d.bDACStream = d.bDACDIOStream = false;
  d.bDACSlowWaveStream = d.bADCBulk = d.bADCDIOStream = d.bDIOStream = false;
  d.RangeShift = 0;
  d.StreamingBlockSizeFloor = 0;
  d.bDIODebounce = d.bDIOSPI = d.bClearFIFO = d.bSetCustomClocks = false;
  d.FlashSectors = 0;
  d.WDGBytes = 0;
  d.bFirmware20 = false;
  d.ImmADCPostScale = 1.0;
  d.StreamingBlockSize = 0x7C00;
  d.USBSpeed = usUnknown;
  d.ADCWorker = nullptr;
  d.ADCContAcqWorker = nullptr;
  d.ADCContBufWorker = nullptr;
  d.pRingAcqData = nullptr;
}

// ---- Device descriptor ---------------------------------------------------

DWORD ReadDeviceDescriptor(uint32_t Slot, std::array<uint8_t, DeviceDescriptorSize>& desc) {
  uint32_t got = 0;
  if (DeviceTable[Slot].USBDriverType == dtWinUSB) {
    ULONG n = 0;
    if (!WinUsb_GetDescriptor(GetThreadDeviceHandle(Slot), 1, 0, 0x0409, desc.data(),
                              DeviceDescriptorSize, &n))
      return HandleDeviceIOError(Slot);
    got = n;
  } else {
    got = DeviceDescriptorSize;
    if (DWORD r = CyUSBControlRead(Slot, 0x80, 0x06, 0x0100, 0, got, desc.data())) return r;
  }
  return got < DeviceDescriptorSize ? ERROR_READ_FAULT : ERROR_SUCCESS;
}

// ---- Product name --------------------------------------------------------

constexpr uint8_t ReqProductName = 0x06;
constexpr uint32_t MaxStringDescriptor = 255;

// Latin-1 stands for the system code page.
char ToAnsi(uint16_t c) { return c < 0x100 ? static_cast<char>(c) : '?'; }

DWORD ReadProductName(uint32_t DeviceIndex, uint32_t* pNameSize, char* pName) {
  const uint32_t nameSize = LoadFromCaller(pNameSize);
  std::array<uint8_t, MaxStringDescriptor> reply{};
  uint32_t size = static_cast<uint32_t>(
      std::min<uint64_t>(2 * (uint64_t{nameSize} + 1), MaxStringDescriptor));
  if (DWORD r = api::GenericVendorRead(DeviceIndex, ReqProductName, 0x0302, 0, &size, reply.data()))
    return r;
  uint32_t length = size > 0 ? reply[0] / 2 : 0;
  if (length > 0) --length;
  // bLength is the board's claim; only characters that arrived are converted.
  const uint32_t received = size > 2 ? (size - 2) / 2 : 0;
  if (length > 0 && pName != nullptr) {
    const uint32_t chars = std::min({length, nameSize, received});
    std::string text(chars + 1, '\0');
    for (uint32_t i = 0; i < chars; ++i)
      text[i] = ToAnsi(static_cast<uint16_t>(reply[2 + 2 * i] | reply[3 + 2 * i] << 8));
    if (!win::CopyToCaller(pName, text.data(), std::min<uint32_t>(nameSize, chars + 1)))
      throw ResultError(ERROR_INTERNAL_ERROR);
  }
  StoreToCaller(pNameSize, length);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD OpenDeviceRecord(uint32_t Slot) {
  TDeviceData& d = DeviceTable[Slot];
  if (!d.bGotHandle) return d.bDeviceWasHere ? ERROR_DEVICE_REMOVED : ERROR_FILE_NOT_FOUND;
  if (d.bOpen) return ERROR_SUCCESS;
  d.PID = 0xFFFFFFFF;
  std::array<uint8_t, DeviceDescriptorSize> desc{};
  if (DWORD r = ReadDeviceDescriptor(Slot, desc)) return r;
  d.PID = static_cast<uint32_t>(desc[ProductIdOffset] | desc[ProductIdOffset + 1] << 8);
  ResetCapabilities(d);
  ReadPNPData(Slot);
  ApplyProductRow(d);
  if (d.DIOConfigBits == 0) d.DIOConfigBits = d.DIOBytes;
  d.LastDIOData.resize(d.DIOBytes);
  d.bOpen = true;
  return ERROR_SUCCESS;
}

DWORD CheckFirmware20(uint32_t Slot) {
  TDeviceData& d = DeviceTable[Slot];
  if (d.bFirmware20) return ERROR_SUCCESS;
  uint8_t answer[3] = {};
  uint32_t size = sizeof answer;
  if (DWORD r = ControlReadOwnTransport(Slot, 0xA3, 0x8000, 1, size, answer)) return r;
  if (size < 3 || answer[0] == 0xFF || answer[0] < 3 || (answer[2] & 2) == 0)
    return ERROR_NOT_SUPPORTED;
  d.bFirmware20 = true;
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
    if (pDIOBytes != nullptr) StoreToCaller(pDIOBytes, d.DIOBytes);
    if (pCounters != nullptr) StoreToCaller(pCounters, d.Counters);
    if (pNameSize == nullptr) return ERROR_SUCCESS;
    if (!d.bGetName) {
      StoreToCaller(pNameSize, uint32_t{0});
      return ERROR_SUCCESS;
    }
    return ReadProductName(slot, pNameSize, pName);
  });
}

}  // namespace kelbus::api
