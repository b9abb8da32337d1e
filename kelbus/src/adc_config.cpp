// The analog-input configuration block: its scan-limit nibbles, range codes,
// counts to volts, and the exports that read and edit the block. The library
// keeps no copy: every edit reads the whole block, changes its bytes and
// writes the whole block back.
#include <algorithm>
#include <vector>

#include "adc.h"
#include "api.h"

namespace kelbus {

TScanLimits DecodeScanLimits(std::span<const uint8_t> block) {
  uint32_t start = block[cbScanLimits] & 0x0F;
  uint32_t end = block[cbScanLimits] >> 4;
  if (block.size() > cbScanLimitsHigh) {
    start |= uint32_t(block[cbScanLimitsHigh] & 0x0F) << 4;
    end |= block[cbScanLimitsHigh] & 0xF0;
  }
  return {start, end};
}

void EncodeScanLimits(std::span<uint8_t> block, uint32_t start, uint32_t end) {
  if (block.size() <= cbScanLimitsHigh) {
    block[cbScanLimits] = uint8_t(start | (end << 4));
    return;
  }
  block[cbScanLimits] = uint8_t((start & 0x0F) | (end << 4));
  block[cbScanLimitsHigh] = uint8_t((start >> 4) | (end & 0xF0));
}

// Bit 0 bipolar, bit 1 clear doubles the span, bit 2 clear multiplies it by
// five; bit 3 (differential) does not change the conversion.
double CountsToVolts(double counts, uint8_t rangeCode) {
  double v = counts / 65536.0;
  if (rangeCode & 1) v = 2 * v - 1;
  if (!(rangeCode & 2)) v = 2 * v;
  if (!(rangeCode & 4)) v = 5 * v;
  return v;
}

uint8_t ChannelRangeCode(std::span<const uint8_t> block, const TDeviceData& d, uint32_t channel) {
  uint32_t group = channel >> d.Caps.RangeShift;
  uint32_t rangeBytes = std::min<uint32_t>({d.Caps.ADCChannels, d.Caps.ConfigBytes, cbCalMode});
  if (rangeBytes == 0) throw ResultError(ERROR_INVALID_ACCESS_TO_LOCATION);
  return block[std::min(group, rangeBytes - 1)];
}

DWORD ReadConfigBlock(uint32_t Slot, std::span<uint8_t> block) {
  uint32_t size = uint32_t(block.size());
  if (DWORD r = VendorReadImpl(Slot, ReqReadConfig, 0, 0, size, block.data())) return r;
  return size < block.size() ? ERROR_HANDLE_EOF : ERROR_SUCCESS;
}

DWORD WriteConfigBlock(uint32_t Slot, std::span<const uint8_t> block) {
  return VendorWriteImpl(Slot, ReqWriteConfig, 0, 0, uint32_t(block.size()), block.data());
}

namespace {

bool HasBlock(const TDeviceData& d) { return d.Caps.ConfigBytes != 0; }
bool HasBulk(const TDeviceData& d) { return d.Caps.bADCBulk; }
bool HasRanges(const TDeviceData& d) { return d.Caps.bADCBulk || d.Caps.bADCDIOStream; }

// Reads the board's block, lets `edit` change it and writes it back. A read
// that fails or comes back short leaves the board's block as it was.
template <class Edit>
DWORD EditConfigBlock(uint32_t Slot, const TDeviceData& d, Edit edit) {
  std::vector<uint8_t> block(d.Caps.ConfigBytes);
  if (DWORD r = ReadConfigBlock(Slot, block)) return r;
  edit(std::span<uint8_t>(block));
  return WriteConfigBlock(Slot, block);
}

// The size checks shared by ADC_GetConfig and ADC_SetConfig.
DWORD CheckBlockBuffer(const TDeviceData& d, const uint8_t* buffer, uint32_t* pSize) {
  if (LoadFromCaller(pSize) < d.Caps.ConfigBytes) {
    StoreToCaller(pSize, d.Caps.ConfigBytes);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  return buffer ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

// Callers in other languages pass True as -1: any non-zero flag is
// differential (bit 3).
uint8_t RangeByte(uint8_t code, uint32_t bDifferential) {
  return uint8_t(code | (bDifferential != 0 ? 8 : 0));
}

}  // namespace

namespace api {

uint32_t ADC_GetConfig(uint32_t DeviceIndex, uint8_t* pConfigBuf, uint32_t* ConfigBufSize) {
  return RunExport(DeviceIndex, HasBlock, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (DWORD r = CheckBlockBuffer(d, pConfigBuf, ConfigBufSize)) return r;
    uint32_t size = d.Caps.ConfigBytes;
    if (DWORD r = VendorReadImpl(slot, ReqReadConfig, 0, 0, size, pConfigBuf)) return r;
    StoreToCaller(ConfigBufSize, d.Caps.ConfigBytes);
    return ERROR_SUCCESS;
  });
}

uint32_t ADC_SetConfig(uint32_t DeviceIndex, uint8_t* pConfigBuf, uint32_t* ConfigBufSize) {
  return RunExport(DeviceIndex, HasBlock, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (DWORD r = CheckBlockBuffer(d, pConfigBuf, ConfigBufSize)) return r;
    if (DWORD r = VendorWriteImpl(slot, ReqWriteConfig, 0, 0, d.Caps.ConfigBytes, pConfigBuf))
      return r;
    StoreToCaller(ConfigBufSize, d.Caps.ConfigBytes);
    return ERROR_SUCCESS;
  });
}

uint32_t ADC_RangeAll(uint32_t DeviceIndex, uint8_t* pGainCodes, uint32_t bDifferential) {
  auto has = [](const TDeviceData& d) { return d.Caps.ADCChannels != 0 && HasRanges(d); };
  return RunExport(DeviceIndex, has, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (!pGainCodes) return ERROR_INVALID_PARAMETER;
    std::vector<uint8_t> codes(d.Caps.ADCChannels);
    if (!win::CopyFromCaller(codes.data(), pGainCodes, codes.size()))
      throw ResultError(ERROR_INTERNAL_ERROR);
    if (std::ranges::any_of(codes, [](uint8_t c) { return c > MaxRangeCode; }))
      return ERROR_INVALID_DATA;
    // The digital-stream board's whole block is its range bytes, taken as given.
    if (!d.Caps.bADCBulk)
      return VendorWriteImpl(slot, ReqWriteConfig, 0, 0, d.Caps.ConfigBytes, pGainCodes);
    return EditConfigBlock(slot, d, [&](std::span<uint8_t> block) {
      for (size_t i = 0; i < codes.size(); ++i) block[i] = RangeByte(codes[i], bDifferential);
    });
  });
}

uint32_t ADC_Range1(uint32_t DeviceIndex, uint32_t ADChannel, uint8_t GainCode,
                    uint32_t bDifferential) {
  return RunExport(DeviceIndex, HasRanges, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (ADChannel >= d.Caps.ADCChannels) return ERROR_INVALID_ADDRESS;
    if (GainCode > MaxRangeCode) return ERROR_INVALID_PARAMETER;
    return EditConfigBlock(slot, d, [&](std::span<uint8_t> block) {
      block[ADChannel] = RangeByte(GainCode, bDifferential);
    });
  });
}

uint32_t ADC_ADMode(uint32_t DeviceIndex, uint8_t TriggerMode, uint8_t CalMode) {
  return RunExport(DeviceIndex, HasBulk, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    return EditConfigBlock(slot, d, [&](std::span<uint8_t> block) {
      block[cbCalMode] = CalMode;
      block[cbTrigMode] = TriggerMode;
    });
  });
}

uint32_t ADC_SetScanLimits(uint32_t DeviceIndex, uint32_t StartChannel, uint32_t EndChannel) {
  return RunExport(DeviceIndex, HasBulk, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (StartChannel > EndChannel || EndChannel >= d.Caps.ADCMUXChannels)
      return ERROR_INVALID_PARAMETER;
    return EditConfigBlock(slot, d, [&](std::span<uint8_t> block) {
      EncodeScanLimits(block, StartChannel, EndChannel);
    });
  });
}

uint32_t ADC_SetOversample(uint32_t DeviceIndex, uint8_t Oversample) {
  return RunExport(DeviceIndex, HasBulk, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    return EditConfigBlock(slot, d, [&](std::span<uint8_t> block) {
      block[cbOversample] = Oversample;
    });
  });
}

}  // namespace api
}  // namespace kelbus
