// Shared pieces of the simulator's tests: a fixture that starts every case on
// an empty bus, an owner for device handles, and CyUSB requests built the way
// the libraries build them (header + data stage in one buffer).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kelsim/usb.h"
#include "win/handles.h"

namespace simtest {

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override { kelsim::Bus::Instance().Reset(); }
  void TearDown() override { kelsim::Bus::Instance().Reset(); }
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

// The 38-byte transfer header: setup fields, time-out 42, endpoint, buffer
// offset and length.
inline std::vector<uint8_t> CyHeader(uint8_t type, uint8_t request, uint16_t value,
                                     uint16_t index, uint16_t length, uint8_t endpoint,
                                     uint32_t bufferOffset, uint32_t bufferLength) {
  std::vector<uint8_t> h(kelsim::CyUsbHeaderSize, 0);
  auto put = [&](size_t at, uint32_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, type, 1);
  put(1, request, 1);
  put(2, value, 2);
  put(4, index, 2);
  put(6, length, 2);
  put(8, 42, 4);
  put(13, endpoint, 1);
  put(30, bufferOffset, 4);
  put(34, bufferLength, 4);
  return h;
}

// An endpoint-0 transfer with one buffer both ways, as the library sends it.
inline Result CyControl(HANDLE h, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                        std::vector<uint8_t> stage) {
  const auto length = static_cast<uint16_t>(stage.size());
  std::vector<uint8_t> buffer = CyHeader(type, request, value, index, length, 0, 38, length);
  buffer.insert(buffer.end(), stage.begin(), stage.end());
  Result r;
  SetLastError(0xDEAD);
  r.ok = DeviceIoControl(h, kelsim::CyUsbCode::ControlTransfer, buffer.data(),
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
inline Result CyBulk(HANDLE h, uint8_t endpoint, std::vector<uint8_t> data) {
  const auto header =
      CyHeader(0, 0, 0, 0, 0, endpoint, 0, static_cast<uint32_t>(data.size()));
  Result r;
  SetLastError(0xDEAD);
  r.ok = DeviceIoControl(h, kelsim::CyUsbCode::BulkTransfer, header.data(),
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
  r.ok = DeviceIoControl(h, kelsim::CyUsbCode::AbortPipe, &endpoint, 1, nullptr, 0, &r.returned,
                         nullptr) != FALSE;
  r.error = r.ok ? 0 : GetLastError();
  return r;
}

inline uint32_t Le32(const std::vector<uint8_t>& b) {
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

}  // namespace simtest
