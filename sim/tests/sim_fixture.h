// Shared pieces of the simulator's tests: a fixture that starts every case on
// an empty machine, an owner for device handles, and CyUSB requests built the
// way the libraries build them (header + data stage in one buffer).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kelsim/testing.h"
#include "kelsim/usb.h"
#include "win/cyusb.h"
#include "win/handles.h"

namespace simtest {

using kelsim::testing::CyHeader;

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override { kelsim::ResetMachine(); }
  void TearDown() override { kelsim::ResetMachine(); }
  kelsim::Bus& bus() { return kelsim::Bus::Instance(); }
};

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

inline HANDLE OpenPath(const std::string& path, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

struct Result {
  bool ok = false;
  DWORD error = 0;
  DWORD returned = 0;
  std::vector<uint8_t> data;  // the data stage (control) or the bytes read (bulk)
};

// An endpoint-0 transfer with one buffer both ways, as the library sends it.
inline Result CyControl(HANDLE h, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                        std::vector<uint8_t> stage) {
  const auto length = static_cast<uint16_t>(stage.size());
  std::vector<uint8_t> buffer = CyHeader(type, request, value, index, length, 0, 38, length);
  buffer.insert(buffer.end(), stage.begin(), stage.end());
  Result r;
  SetLastError(0xDEAD);
  r.ok = DeviceIoControl(h, IOCTL_CYUSB_EP0_TRANSFER, buffer.data(),
                         static_cast<DWORD>(buffer.size()), buffer.data(),
                         static_cast<DWORD>(buffer.size()), &r.returned, nullptr) != FALSE;
  r.error = r.ok ? 0 : GetLastError();
  r.data.assign(buffer.begin() + 38, buffer.end());
  return r;
}

inline Result CyRead(HANDLE h, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                     uint16_t length) {
  return CyControl(h, type, request, value, index, std::vector<uint8_t>(length, 0));
}

// A bulk transfer: the header in, the caller's buffer out in both directions.
inline Result CyBulk(HANDLE h, uint8_t endpoint, std::vector<uint8_t> data,
                     uint32_t timeoutSeconds = 42) {
  const auto header =
      CyHeader(0, 0, 0, 0, 0, endpoint, 0, static_cast<uint32_t>(data.size()), timeoutSeconds);
  Result r;
  SetLastError(0xDEAD);
  r.ok = DeviceIoControl(h, IOCTL_CYUSB_BULK_TRANSFER, header.data(),
                         static_cast<DWORD>(header.size()), data.data(),
                         static_cast<DWORD>(data.size()), &r.returned, nullptr) != FALSE;
  r.error = r.ok ? 0 : GetLastError();
  r.data = std::move(data);
  return r;
}

// A request with a 4-byte answer: driver version or bus speed.
inline Result CyWord(HANDLE h, uint32_t code) {
  Result r;
  r.data.assign(4, 0);
  uint8_t input[4] = {};
  SetLastError(0xDEAD);
  r.ok = DeviceIoControl(h, code, input, 4, r.data.data(), 4, &r.returned, nullptr) != FALSE;
  r.error = r.ok ? 0 : GetLastError();
  return r;
}

inline Result CyAbort(HANDLE h, uint8_t endpoint) {
  Result r;
  SetLastError(0xDEAD);
  r.ok = DeviceIoControl(h, IOCTL_CYUSB_ABORT_PIPE, &endpoint, 1, nullptr, 0, &r.returned,
                         nullptr) != FALSE;
  r.error = r.ok ? 0 : GetLastError();
  return r;
}

inline uint32_t Le32(const std::vector<uint8_t>& b) {
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

}  // namespace simtest
