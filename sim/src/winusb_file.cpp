// Files on a board's WinUSB path: the WinUSB stand-in's requests
// (win/winusb_driver.h) decoded into requests on the board. The interface
// has one alternate setting, 0, whose endpoints are the board's pipes.
#include <algorithm>
#include <cstring>

#include "usb_files.h"
#include "win/winusb.h"
#include "win/winusb_driver.h"

namespace kelsim {
namespace {

// Copies the whole record only when the caller's buffer can hold it; a shorter buffer gets
// ERROR_INSUFFICIENT_BUFFER and reports zero bytes.
template <class Record>
Outcome PutRecord(std::span<uint8_t> out, const Record& record) {
  if (out.size() < sizeof record) return {false, ERROR_INSUFFICIENT_BUFFER, 0};
  std::memcpy(out.data(), &record, sizeof record);
  return {true, 0, sizeof record};
}

class WinUsbFile final : public BoardFile {
 public:
  using BoardFile::BoardFile;
  // Hands back to the board the plugging this file was opened on, so the board can tell when that
  // plugging has no file left.
  ~WinUsbFile() override { board_->Release(plugging_); }

 private:
  // Read and write share Pipe and differ only by the direction flag; any code outside the four
  // WinUSB requests fails with ERROR_INVALID_FUNCTION.
  Outcome Dispatch(DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out,
                   const win::IoRequest& io) override {
    switch (code) {
      case IOCTL_WINUSB_QUERY_INTERFACE:
        return QueryInterface(in, out);
      case IOCTL_WINUSB_QUERY_PIPE:
        return QueryPipe(in, out);
      case IOCTL_WINUSB_CONTROL_TRANSFER:
        return Control(in, out);
      case IOCTL_WINUSB_READ_PIPE:
      case IOCTL_WINUSB_WRITE_PIPE:
        return Pipe(code == IOCTL_WINUSB_READ_PIPE, in, out, io);
      default:
        return {false, ERROR_INVALID_FUNCTION, 0};
    }
  }

  // Being plugged is not enough: after an unplug and replug the board's plugging number changes,
  // so a file opened before stays dead and fails with the board's removal error.
  bool Live() const { return board_->Plugged() && board_->Plugging() == plugging_; }

  // The interface queries name alternate setting 0 of a live board.
  DWORD CheckQuery(std::span<const uint8_t> in, size_t size) const {
    // The checks run in order: input too short for the query, then a nonzero alternate setting,
    // then a board that is gone.
    if (in.size() < size) return ERROR_INVALID_PARAMETER;
    if (in[0] != 0) return ERROR_NO_MORE_ITEMS;
    if (!Live()) return board_->Config().removalError;
    return ERROR_SUCCESS;
  }

  Outcome QueryInterface(std::span<const uint8_t> in, std::span<uint8_t> out) const {
    if (DWORD error = CheckQuery(in, 1)) return {false, error, 0};
    // The descriptor's endpoint count is the number of configured pipes.
    const auto endpoints = static_cast<UCHAR>(board_->Config().pipes.size());
    return PutRecord(out, USB_INTERFACE_DESCRIPTOR{9, 4, 0, 0, endpoints, 0xFF, 0xFF, 0xFF, 0});
  }

  Outcome QueryPipe(std::span<const uint8_t> in, std::span<uint8_t> out) const {
    if (DWORD error = CheckQuery(in, 2)) return {false, error, 0};
    const auto& pipes = board_->Config().pipes;
    // in[1] is a pipe index; with two pipes configured, index 2 or above gives
    // ERROR_NO_MORE_ITEMS.
    if (in[1] >= pipes.size()) return {false, ERROR_NO_MORE_ITEMS, 0};
    const kelsim::Pipe& p = pipes[in[1]];
    return PutRecord(out, WINUSB_PIPE_INFORMATION{static_cast<USBD_PIPE_TYPE>(p.type), p.address,
                                                  p.maxPacketSize, 0});
  }

  // The data stage is at most wLength bytes of the caller's buffer.
  Outcome Control(std::span<const uint8_t> in, std::span<uint8_t> out) {
    WINUSB_SETUP_PACKET s;
    if (in.size() < sizeof s) return {false, ERROR_INVALID_PARAMETER, 0};
    std::memcpy(&s, in.data(), sizeof s);
    UsbBoard::Request r{.wire = Wire::WinUsb,
                        .kind = RequestKind::ControlOut,
                        .setup = {s.RequestType, s.Request, s.Value, s.Index, s.Length}};
    // For example, with a 64-byte output buffer and wLength 9, only the first 9 bytes take part in
    // the data stage.
    const auto data = out.first(std::min<size_t>(out.size(), s.Length));
    // Bit 7 of bmRequestType clear means host to device, so the caller's buffer goes to the board
    // as outgoing data; otherwise the board fills it.
    if ((s.RequestType & 0x80) == 0) return board_->Transfer(plugging_, r, data, {});
    r.kind = RequestKind::ControlIn;
    return board_->Transfer(plugging_, r, {}, data);
  }

  Outcome Pipe(bool read, std::span<const uint8_t> in, std::span<uint8_t> data,
               const win::IoRequest& io) {
    // The first input byte is the endpoint address, so an empty input has no pipe to name.
    if (in.empty()) return {false, ERROR_INVALID_PARAMETER, 0};
    // The caller's I/O request goes to the board together with the transfer.
    UsbBoard::Request r{.wire = Wire::WinUsb,
                        .kind = read ? RequestKind::BulkIn : RequestKind::BulkOut,
                        .endpoint = in[0],
                        .io = &io};
    if (read) return board_->Transfer(plugging_, r, {}, data);
    return board_->Transfer(plugging_, r, data, {});
  }
};

}  // namespace

// The shared board and the plugging number are what later tie the file to the board's current
// plugging through Live.
std::shared_ptr<win::DeviceFile> OpenWinUsbFile(std::shared_ptr<UsbBoard> board,
                                                uint64_t plugging) {
  return std::make_shared<WinUsbFile>(std::move(board), plugging);
}

}  // namespace kelsim
