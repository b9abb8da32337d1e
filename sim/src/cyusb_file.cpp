// The CyUSB driver model. A request carries the 38-byte transfer header
// (win/cyusb.h). An endpoint-0 transfer holds header and data stage in one
// buffer, used both ways; a bulk transfer moves its data through the
// caller's output buffer in both directions, and a bulk read waits for data
// at most the header's time-out.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "usb_files.h"
#include "win/cyusb.h"

namespace kelsim {
namespace {

constexpr size_t kHeaderSize = sizeof(CyUSBTransferHeader);

CyUSBTransferHeader DecodeHeader(std::span<const uint8_t> in) {
  CyUSBTransferHeader h;
  std::memcpy(&h, in.data(), kHeaderSize);
  return h;
}

class CyUsbFile final : public BoardFile {
 public:
  using BoardFile::BoardFile;

 private:
  Outcome Dispatch(DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out,
                   const win::IoRequest& io) override {
    switch (code) {
      case IOCTL_CYUSB_DRIVER_VERSION:
        return Simple(RequestKind::Version, 0, out);
      case IOCTL_CYUSB_BUS_SPEED:
        return Simple(RequestKind::Speed, 0, out);
      case IOCTL_CYUSB_ABORT_PIPE:
        if (in.empty()) return {false, ERROR_INVALID_PARAMETER, 0};
        return Simple(RequestKind::Abort, in[0], {});
      case IOCTL_CYUSB_EP0_TRANSFER:
        return Control(in, out);
      case IOCTL_CYUSB_BULK_TRANSFER:
        return Bulk(in, out, io);
      default:
        return {false, ERROR_INVALID_FUNCTION, 0};
    }
  }

  Outcome Simple(RequestKind kind, uint8_t endpoint, std::span<uint8_t> out) {
    UsbBoard::Request r{.wire = Wire::CyUsb, .kind = kind, .endpoint = endpoint};
    return board_->Transfer(plugging_, r, {}, out);
  }

  // `in` and `out` are one buffer: everything is read from it before the
  // board writes the IN data stage.
  Outcome Control(std::span<const uint8_t> in, std::span<uint8_t> out) {
    if (in.size() < kHeaderSize || out.size() < kHeaderSize)
      return {false, ERROR_INVALID_PARAMETER, 0};
    const CyUSBTransferHeader h = DecodeHeader(in);
    UsbBoard::Request r{.wire = Wire::CyUsb,
                        .kind = RequestKind::ControlOut,
                        .setup = {h.bmRequestType, h.bRequest, h.wValue, h.wIndex, h.wLength},
                        .header = {in.begin(), in.begin() + kHeaderSize}};
    Outcome o;
    if (h.bmRequestType & 0x80) {
      r.kind = RequestKind::ControlIn;
      const auto room = out.subspan(kHeaderSize);
      o = board_->Transfer(plugging_, r, {}, room.first(std::min<size_t>(h.wLength, room.size())));
    } else {
      const auto stage = in.subspan(kHeaderSize);
      const std::vector<uint8_t> data(stage.begin(),
                                      stage.begin() + std::min<size_t>(h.wLength, stage.size()));
      o = board_->Transfer(plugging_, r, data, {});
    }
    if (o.ok) o.returned += kHeaderSize;
    return o;
  }

  Outcome Bulk(std::span<const uint8_t> in, std::span<uint8_t> out, const win::IoRequest& io) {
    if (in.size() < kHeaderSize) return {false, ERROR_INVALID_PARAMETER, 0};
    const CyUSBTransferHeader h = DecodeHeader(in);
    UsbBoard::Request r{.wire = Wire::CyUsb,
                        .kind = RequestKind::BulkIn,
                        .endpoint = h.EndpointAddress,
                        .header = {in.begin(), in.begin() + kHeaderSize},
                        .timeout = std::chrono::seconds(h.TimeOut),
                        .io = &io};
    if (h.EndpointAddress & 0x80) return board_->Transfer(plugging_, r, {}, out);
    r.kind = RequestKind::BulkOut;
    return board_->Transfer(plugging_, r, out, {});
  }
};

}  // namespace

std::shared_ptr<win::DeviceFile> OpenCyUsbFile(std::shared_ptr<UsbBoard> board, uint64_t plugging) {
  return std::make_shared<CyUsbFile>(std::move(board), plugging);
}

}  // namespace kelsim
