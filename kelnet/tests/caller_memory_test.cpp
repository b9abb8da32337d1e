// Bad caller memory in each argument of the request exports: the result
// code, what is left in the out sizes and counts, and whether the request
// reached the device.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "fixture.h"
#include "result_code.h"

using namespace kntest;

namespace {

// Three pages: one to read and write, one that can be neither read nor
// written, one that can only be read (holding zeros but for an int32 of 1 at
// its start).
class KelnetCallerMemory : public KelnetDevice {
 protected:
  void SetUp() override {
    KelnetDevice::SetUp();
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    rw_ = static_cast<char*>(p);
    none = rw_ + page_;
    readOnly = none + page_;
    const int32_t one = 1;
    std::memcpy(readOnly, &one, sizeof one);
    ASSERT_EQ(mprotect(none, page_, PROT_NONE), 0);
    ASSERT_EQ(mprotect(readOnly, page_, PROT_READ), 0);
  }
  void TearDown() override {
    if (rw_ != nullptr) munmap(rw_, 3 * page_);
    KelnetDevice::TearDown();
  }
  // `text` with its NUL as the last byte before the page that cannot be read.
  const char* AtPageEnd(const std::string& text) {
    char* at = none - text.size() - 1;
    std::memcpy(at, text.c_str(), text.size() + 1);
    return at;
  }
  // Characters up to the page that cannot be read, and no NUL before it.
  const char* RunningIntoPageEnd(const std::string& text) {
    char* at = none - text.size();
    std::memcpy(at, text.data(), text.size());
    return at;
  }

  size_t page_ = 0;
  char* rw_ = nullptr;
  char* none = nullptr;
  char* readOnly = nullptr;
};

}  // namespace

TEST_F(KelnetCallerMemory, EveryArgumentFaultsWithItsCode) {
  auto* noInt = reinterpret_cast<int32_t*>(none);
  auto* readOnlyInt = reinterpret_cast<int32_t*>(readOnly);
  static const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6};
  struct Case {
    const char* what;
    // Called with two out sizes or counts, both 6 on entry.
    std::function<uint32_t(KNT_HANDLE, int32_t& a, int32_t& b)> call;
    uint32_t rc;
    int32_t a, b;  // what the call leaves in them
    bool sent;     // whether the request reached the device
  };
  const std::vector<Case> cases = {
      {"ReadAll: buffer not writable",
       [&](KNT_HANDLE x, int32_t& a, int32_t&) { return KNT_DIO_ReadAll(x, &a, readOnly); },
       ERROR_NOACCESS, 0, 6, false},
      {"ReadAllWithLatch: buffer not writable",
       [&](KNT_HANDLE x, int32_t& a, int32_t&) {
         return KNT_QVR_ReadAllWithLatch(x, &a, readOnly, 1);
       },
       ERROR_NOACCESS, 0, 6, false},
      {"ReadAll: size unreadable",
       [&](KNT_HANDLE x, int32_t&, int32_t&) { return KNT_DIO_ReadAll(x, noInt, rw_); },
       ERROR_NOACCESS, 6, 6, false},
      {"GetStatus: buffer not writable, found once the reply is in",
       [&](KNT_HANDLE x, int32_t& a, int32_t&) { return KNT_GetStatus(x, &a, readOnly); },
       ERROR_NOACCESS, 0, 6, true},
      {"Configure: configuration unreadable",
       [&](KNT_HANDLE x, int32_t& a, int32_t&) { return KNT_DIO_Configure(x, &a, none, bytes); },
       ERROR_NOACCESS, 0, 6, false},
      {"Configure: mask unreadable (the count is kept)",
       [&](KNT_HANDLE x, int32_t& a, int32_t&) { return KNT_DIO_Configure(x, &a, bytes, none); },
       ERROR_NOACCESS, 6, 6, false},
      {"WriteAll: data unreadable",
       [&](KNT_HANDLE x, int32_t& a, int32_t&) { return KNT_DIO_WriteAll(x, &a, none); },
       ERROR_NOACCESS, 0, 6, false},
      {"WriteMasked: mask unreadable",
       [&](KNT_HANDLE x, int32_t& a, int32_t& b) {
         return KNT_DIO_WriteMasked(x, &a, none, &b, bytes);
       },
       ERROR_NOACCESS, 0, 0, false},
      {"WriteMasked: data unreadable",
       [&](KNT_HANDLE x, int32_t& a, int32_t& b) {
         return KNT_DIO_WriteMasked(x, &a, bytes, &b, none);
       },
       ERROR_NOACCESS, 0, 0, false},
      {"WriteMasked: mask length not writable",
       [&](KNT_HANDLE x, int32_t&, int32_t& b) {
         return KNT_DIO_WriteMasked(x, readOnlyInt, bytes, &b, bytes);
       },
       ERROR_NOACCESS, 6, 6, false},
      {"WriteMasked on a foreign handle: the data length only is zeroed",
       [&](KNT_HANDLE, int32_t& a, int32_t& b) {
         return KNT_DIO_WriteMasked(rw_, &a, bytes, &b, bytes);
       },
       ERROR_INVALID_HANDLE, 6, 0, false},
      {"StrToStr: input size unreadable",
       [&](KNT_HANDLE x, int32_t& a, int32_t&) {
         char out[8];
         return KNT_DEB_StrToStr(x, noInt, bytes, &a, out);
       },
       ERROR_NOACCESS, 0, 6, false},
      {"StrToStr: input unreadable",
       [&](KNT_HANDLE x, int32_t& a, int32_t& b) {
         char out[8];
         return KNT_DEB_StrToStr(x, &b, none, &a, out);
       },
       ERROR_NOACCESS, 0, 6, false},
      {"StrToStr: output unreadable",
       [&](KNT_HANDLE x, int32_t& a, int32_t& b) {
         return KNT_DEB_StrToStr(x, &b, "abcdef", &a, none);
       },
       ERROR_NOACCESS, 0, 6, false},
      {"StrToStr: output read-only, found once the reply is in",
       [&](KNT_HANDLE x, int32_t& a, int32_t& b) {
         return KNT_DEB_StrToStr(x, &b, "abcdef", &a, readOnly);
       },
       ERROR_NOACCESS, 0, 6, true},
      {"Upload: file name unreadable",
       [&](KNT_HANDLE x, int32_t&, int32_t&) { return KNT_UploadFirmwareFile(x, none); },
       ERROR_ACCESS_DENIED, 6, 6, false},
      {"Upload: file name running into an unreadable page",
       [&](KNT_HANDLE x, int32_t&, int32_t&) {
         return KNT_UploadFirmwareFile(x, RunningIntoPageEnd("/tmp/x.hex"));
       },
       ERROR_ACCESS_DENIED, 6, 6, false},
      {"ChangeDeviceIP: a text that ends right before an unreadable page",
       [&](KNT_HANDLE x, int32_t&, int32_t&) {
         return KNT_ChangeDeviceIP(x, AtPageEnd("10.0.0.7"));
       },
       ERROR_SUCCESS, 6, 6, true},
      {"ChangeDeviceIP: a text running into an unreadable page",
       [&](KNT_HANDLE x, int32_t&, int32_t&) {
         return KNT_ChangeDeviceIP(x, RunningIntoPageEnd("10.0.0.7"));
       },
       ERROR_NOACCESS, 6, 6, false},
  };
  device->SetStatus(0, "status");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = device->Log().size();
    int32_t a = 6, b = 6;
    EXPECT_THAT(c.call(h, a, b), IsResult(c.rc));
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
    // A request that follows: whatever the call sent is in the log before it.
    ASSERT_THAT(KNT_DIO_Write1(h, 0, 0), IsResult(ERROR_SUCCESS));
    const auto log = device->Log();
    ASSERT_EQ(log.size(), before + (c.sent ? 2 : 1));
    EXPECT_EQ(log.back().substr(1, 4), "WPDO");
  }
  EXPECT_EQ(device->Address4(0), 0x0700000Au);
}
