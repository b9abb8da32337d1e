// The CyUSB driver model. A request carries the 38-byte transfer header:
// bmRequestType, bRequest, wValue, wIndex, wLength at offsets 0-7, the
// time-out at 8 and the endpoint address at 13. An endpoint-0 transfer
// holds header and data stage in one buffer, used both ways; a bulk transfer
// moves its data through the caller's output buffer in both directions.
#include <algorithm>

#include "cyusb_file.h"

namespace kelsim {
namespace {

constexpr uint32_t kInvalidFunction = 1;
constexpr uint32_t kInvalidParameter = 87;
constexpr size_t kEndpointOffset = 13;

uint16_t Le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

SetupPacket DecodeSetup(std::span<const uint8_t> header) {
  return {header[0], header[1], Le16(header, 2), Le16(header, 4), Le16(header, 6)};
}

class CyUsbFile final : public DeviceFile {
 public:
  CyUsbFile(std::shared_ptr<UsbBoard> board, uint64_t plugging)
      : board_(std::move(board)), plugging_(plugging) {}

  bool IoControl(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                 uint32_t& returned, uint32_t& error) override {
    returned = 0;
    Outcome o = Dispatch(code, in, out);
    error = o.error;
    if (o.ok) returned = o.returned;
    return o.ok;
  }

 private:
  Outcome Dispatch(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) {
    switch (code) {
      case CyUsbCode::DriverVersion:
        return Simple(RequestKind::Version, 0, out);
      case CyUsbCode::BusSpeed:
        return Simple(RequestKind::Speed, 0, out);
      case CyUsbCode::AbortPipe:
        if (in.empty()) return {false, kInvalidParameter, 0};
        return Simple(RequestKind::Abort, in[0], {});
      case CyUsbCode::ControlTransfer:
        return Control(in, out);
      case CyUsbCode::BulkTransfer:
        return Bulk(in, out);
      default:
        return {false, kInvalidFunction, 0};
    }
  }

  Outcome Simple(RequestKind kind, uint8_t endpoint, std::span<uint8_t> out) {
    UsbBoard::Request r{Wire::CyUsb, kind, {}, endpoint, {}};
    return board_->Transfer(plugging_, r, {}, out);
  }

  // `in` and `out` are one buffer: everything is read from it before the
  // board writes the IN data stage.
  Outcome Control(std::span<const uint8_t> in, std::span<uint8_t> out) {
    if (in.size() < CyUsbHeaderSize || out.size() < CyUsbHeaderSize)
      return {false, kInvalidParameter, 0};
    UsbBoard::Request r{Wire::CyUsb, RequestKind::ControlOut, DecodeSetup(in), 0,
                        {in.begin(), in.begin() + CyUsbHeaderSize}};
    Outcome o;
    if (r.setup.bmRequestType & 0x80) {
      r.kind = RequestKind::ControlIn;
      const auto room = out.subspan(CyUsbHeaderSize);
      o = board_->Transfer(plugging_, r, {},
                           room.first(std::min<size_t>(r.setup.wLength, room.size())));
    } else {
      const auto stage = in.subspan(CyUsbHeaderSize);
      const std::vector<uint8_t> data(
          stage.begin(), stage.begin() + std::min<size_t>(r.setup.wLength, stage.size()));
      o = board_->Transfer(plugging_, r, data, {});
    }
    if (o.ok) o.returned += CyUsbHeaderSize;
    return o;
  }

  Outcome Bulk(std::span<const uint8_t> in, std::span<uint8_t> out) {
    if (in.size() < CyUsbHeaderSize) return {false, kInvalidParameter, 0};
    const uint8_t endpoint = in[kEndpointOffset];
    UsbBoard::Request r{Wire::CyUsb, RequestKind::BulkIn, {}, endpoint,
                        {in.begin(), in.begin() + CyUsbHeaderSize}};
    if (endpoint & 0x80) return board_->Transfer(plugging_, r, {}, out);
    r.kind = RequestKind::BulkOut;
    return board_->Transfer(plugging_, r, out, {});
  }

  std::shared_ptr<UsbBoard> board_;
  uint64_t plugging_;
};

}  // namespace

std::shared_ptr<DeviceFile> OpenCyUsbFile(std::shared_ptr<UsbBoard> board, uint64_t plugging) {
  return std::make_shared<CyUsbFile>(std::move(board), plugging);
}

}  // namespace kelsim
