// Every request export against the simulated device: the request bytes on
// the wire and the handling of the reply.
#include <cstring>

#include "fixture.h"
#include "kelvbcall.h"

using namespace kntest;

// Both variant exports are declared here so that ExportVariantsShareTheEntry can check that each
// one writes a point as KNT_DIO_Write1 does.
extern "C" uint32_t KEL_VB_CALL VBKNT_DIO_Write1(KNT_HANDLE, int32_t, uint8_t);
extern "C" uint32_t _KNT_DIO_Write1(KNT_HANDLE, int32_t, uint8_t);

namespace {

// One export call, and the exact whole request frame it must put on the wire, length byte
// included.
struct Case {
  const char* name;
  std::function<uint32_t(KNT_HANDLE)> call;
  std::string request;  // the whole request frame the device must receive
};

// Six point bytes with any unspecified byte zero; Write1's request carries two of them, the mask
// and then the value.
std::string Six(int b0, int b1 = 0, int b2 = 0, int b3 = 0, int b4 = 0, int b5 = 0) {
  return Bytes({b0, b1, b2, b3, b4, b5});
}

}  // namespace

// All cases run in turn on one connection, so case i's request is log entry i; Frames(i + 1) waits
// until that many frames have arrived. Address texts become four bytes in dotted order. Point 9 is
// bit 1 of byte 1 (value 2), and writing it off leaves the value half all zero; point 47 is bit 7
// of byte 5 (0x80).
TEST_F(KelnetDevice, EveryOperationSendsItsBytes) {
  static const uint8_t cfg[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  static const uint8_t mask[2] = {0xFF, 0x0F};
  const std::vector<Case> cases = {
      {"ChangeDeviceIP", [](KNT_HANDLE x) { return KNT_ChangeDeviceIP(x, "192.168.0.10"); },
       Frame("ChIP" + Bytes({0xC0, 0xA8, 0x00, 0x0A}))},
      {"ChangeSubnet", [](KNT_HANDLE x) { return KNT_ChangeSubnet(x, "255.255.255.0"); },
       Frame("ChSN" + Bytes({255, 255, 255, 0}))},
      {"ChangeGateway", [](KNT_HANDLE x) { return KNT_ChangeGateway(x, "192.168.0.1"); },
       Frame("ChGW" + Bytes({192, 168, 0, 1}))},
      {"ChangeNetworking",
       [](KNT_HANDLE x) { return KNT_ChangeNetworking(x, "10.0.0.5", "255.0.0.0", "10.0.0.1"); },
       Frame("ChNW" + Bytes({10, 0, 0, 5, 255, 0, 0, 0, 10, 0, 0, 1}))},
      {"GetStatus",
       [](KNT_HANDLE x) {
         int32_t n = 8;
         uint8_t b[8];
         return KNT_GetStatus(x, &n, b);
       },
       Frame("RSta")},
      {"GetStatusEx",
       [](KNT_HANDLE x) {
         int32_t n = 8;
         uint8_t b[8];
         // The selector goes out as a one-byte inner frame, {1, 3}; GetStatus sends no selector at
         // all.
         return KNT_GetStatusEx(x, 3, &n, b);
       },
       Frame("RSta" + Bytes({1, 3}))},
      {"DIO_Configure",
       [](KNT_HANDLE x) {
         int32_t n = 12;
         // With a count of 12 the configuration goes as a 12-byte inner frame, followed by a
         // 2-byte mask frame.
         return KNT_DIO_Configure(x, &n, cfg, mask);
       },
       Frame("ChIO" + Frame(Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})) +
             Frame(Bytes({0xFF, 0x0F})))},
      {"DIO_WriteAll",
       [](KNT_HANDLE x) {
         int32_t n = 6;
         return KNT_DIO_WriteAll(x, &n, "\x11\x22\x33\x44\x55\x66");
       },
       Frame("WADO" + Frame("\x11\x22\x33\x44\x55\x66"))},
      {"DIO_Write1", [](KNT_HANDLE x) { return KNT_DIO_Write1(x, 9, 1); },
       Frame("WPDO" + Frame(Six(0, 2) + Six(0, 2)))},
      {"DIO_Write1 off", [](KNT_HANDLE x) { return KNT_DIO_Write1(x, 9, 0); },
       Frame("WPDO" + Frame(Six(0, 2) + Six(0)))},
      {"DIO_Write1 47", [](KNT_HANDLE x) { return KNT_DIO_Write1(x, 47, 1); },
       Frame("WPDO" + Frame(Six(0, 0, 0, 0, 0, 0x80) + Six(0, 0, 0, 0, 0, 0x80)))},
      {"DIO_WriteMasked",
       [](KNT_HANDLE x) {
         int32_t m = 2, d = 2;
         // Mask and data bytes travel back to back in one inner frame, as a WPDO request like
         // Write1's.
         return KNT_DIO_WriteMasked(x, &m, "\x0F\xF0", &d, "\x05\x50");
       },
       Frame("WPDO" + Frame("\x0F\xF0\x05\x50"))},
      {"DIO_ReadAll",
       [](KNT_HANDLE x) {
         int32_t n = 6;
         uint8_t b[6];
         return KNT_DIO_ReadAll(x, &n, b);
       },
       Frame("RADI")},
      {"QVR_ReadAllWithLatch",
       [](KNT_HANDLE x) {
         int32_t n = 6;
         uint8_t b[6];
         // The latch byte 0x5A goes as a one-byte inner frame.
         return KNT_QVR_ReadAllWithLatch(x, &n, b, 0x5A);
       },
       Frame("RAWL" + Bytes({1, 0x5A}))},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_THAT(cases[i].call(h), IsResult(ERROR_SUCCESS));
    auto log = Frames(i + 1);
    ASSERT_GT(log.size(), i);
    EXPECT_EQ(log[i], cases[i].request);
  }
}

// The mask takes one byte per eight configuration bytes, rounded up: 12 and 16 give 2 and 17 gives
// 3. Each size is the outer length byte, "ChIO", the configuration's length byte and bytes, then
// the mask's length byte and bytes.
TEST_F(KelnetDevice, ConfigureSendsCountAndMaskBytes) {
  uint8_t cfg[17] = {}, mask[3] = {};
  for (int count : {12, 16, 17}) {
    int32_t n = count;
    ASSERT_THAT(KNT_DIO_Configure(h, &n, cfg, mask), IsResult(ERROR_SUCCESS));
    // n is rewritten from the count in the device's reply.
    EXPECT_EQ(n, count);  // the device answers its count
  }
  auto log = Frames(3);
  EXPECT_EQ(log[0].size(), 1u + 4 + 1 + 12 + 1 + 2);
  EXPECT_EQ(log[1].size(), 1u + 4 + 1 + 16 + 1 + 2);
  EXPECT_EQ(log[2].size(), 1u + 4 + 1 + 17 + 1 + 3);
}

// Worked through: WriteAll stores 01..06, Write1 47 turns byte 5 into 06 | 0x80 = 0x86, and the
// masked write changes byte 0 under mask 0F to 0A. ReadAll with room for 10 reports 6 and writes
// zeros over the four bytes past them.
TEST_F(KelnetDevice, WritesReachThePointsAndReadBack) {
  int32_t n = 6;
  ASSERT_THAT(KNT_DIO_WriteAll(h, &n, "\x01\x02\x03\x04\x05\x06"), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(n, 6);
  ASSERT_THAT(KNT_DIO_Write1(h, 47, 1), IsResult(ERROR_SUCCESS));
  int32_t m = 1, d = 1;
  ASSERT_THAT(KNT_DIO_WriteMasked(h, &m, "\x0F", &d, "\x0A"), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(m, 1);
  EXPECT_EQ(d, 1);
  uint8_t b[10];
  std::memset(b, 0xEE, sizeof b);
  n = 10;
  ASSERT_THAT(KNT_DIO_ReadAll(h, &n, b), IsResult(ERROR_SUCCESS));
  ASSERT_EQ(n, 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 10), Bytes({0x0A, 2, 3, 4, 5, 0x86, 0, 0, 0, 0}));
  EXPECT_EQ(device->Points(), Bytes({0x0A, 2, 3, 4, 5, 0x86}));
}

TEST_F(KelnetDevice, NetworkSettingsReachTheDevice) {
  ASSERT_THAT(KNT_ChangeNetworking(h, "10.1.2.3", "255.255.0.0", "10.1.0.1"),
              IsResult(ERROR_SUCCESS));
  EXPECT_EQ(device->Address4(0), 0x0302010Au);
  EXPECT_THAT(KNT_ChangeDeviceIP(h, "255.255.255.255"), IsResult(ERROR_INVALID_ADDRESS));
  EXPECT_THAT(KNT_ChangeSubnet(h, "300.1.1.1"), IsResult(ERROR_INVALID_ADDRESS));
  EXPECT_THAT(KNT_ChangeNetworking(h, "10.1.2.3", "nonsense", "10.1.0.1"),
              IsResult(ERROR_INVALID_ADDRESS));
  // A pointer that cannot be read gives ERROR_NOACCESS and not a crash.
  EXPECT_THAT(KNT_ChangeGateway(h, reinterpret_cast<const char*>(8)), IsResult(ERROR_NOACCESS));
  // All three texts are read before any is judged: a fault wins over a bad
  // address before it.
  EXPECT_THAT(KNT_ChangeNetworking(h, "nonsense", "255.0.0.0", reinterpret_cast<const char*>(8)),
              IsResult(ERROR_NOACCESS));
  // Only the first ChangeNetworking reached the device; every refused call failed before sending.
  EXPECT_EQ(device->Log().size(), 1u);  // none of the refused ones was sent
}

// The test expects these outcomes: with selector 0, the device's own reply gives the three status
// bytes; {3, 2, AA, BB} gives AA BB; {4, AA, BB} gives four bytes padded with zeros; with selector
// 1, {AA, BB} comes back as is.
TEST_F(KelnetDevice, StatusRepliesAreUnwrappedBySelector) {
  uint8_t b[8];
  int32_t n = 8;
  device->SetStatus(0, Bytes({0x11, 0x22, 0x33}));
  ASSERT_THAT(KNT_GetStatus(h, &n, b),
              IsResult(ERROR_SUCCESS));  // "R_OK" + frame(status): a frame inside a frame
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 3), Bytes({0x11, 0x22, 0x33}));

  device->Script({Fault::Kind::Raw, {}, Frame("R_OK" + Bytes({3, 2, 0xAA, 0xBB}))});
  n = 8;
  ASSERT_THAT(KNT_GetStatus(h, &n, b), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 2), Bytes({0xAA, 0xBB}));

  device->Script({Fault::Kind::Raw, {}, Frame("R_OK" + Bytes({4, 0xAA, 0xBB}))});
  n = 8;
  ASSERT_THAT(KNT_GetStatus(h, &n, b), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(n, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), Bytes({0xAA, 0xBB, 0, 0}));

  device->Script({Fault::Kind::Raw, {}, Frame("R_OK" + Bytes({0xAA, 0xBB}))});
  n = 8;
  ASSERT_THAT(KNT_GetStatusEx(h, 1, &n, b), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 2), Bytes({0xAA, 0xBB}));

  device->Script({Fault::Kind::Raw, {}, Frame("R_OK")});
  n = 8;
  ASSERT_THAT(KNT_GetStatus(h, &n, b), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(n, 0);

  // Selectors above 255 do not fit the one selector byte; they are refused with n set to 0 and
  // nothing sent.
  for (uint32_t selector : {256u, 0x01000000u}) {
    n = 8;
    EXPECT_THAT(KNT_GetStatusEx(h, selector, &n, b), IsResult(ERROR_BAD_FORMAT));
    EXPECT_EQ(n, 0);
  }
  // A zero buffer size is refused, and a null size pointer gives ERROR_NOACCESS.
  n = 0;
  EXPECT_THAT(KNT_GetStatus(h, &n, b), IsResult(ERROR_BAD_LENGTH));
  EXPECT_THAT(KNT_GetStatus(h, nullptr, b), IsResult(ERROR_NOACCESS));
}

TEST_F(KelnetDevice, CountLargerThanWhatFollowsReadsAsZeros) {
  // Kept on purpose: the count byte 6 with two bytes after it.
  device->Script({Fault::Kind::Raw, {}, Frame("R_OK" + Bytes({6, 0xAA, 0xBB}))});
  uint8_t b[10];
  std::memset(b, 0xEE, sizeof b);
  int32_t n = 10;
  // The reported count is the reply's 6, though only AA BB followed; every other byte of the
  // buffer, to all ten, is zero.
  ASSERT_THAT(KNT_DIO_ReadAll(h, &n, b), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(n, 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 10), Bytes({0xAA, 0xBB, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(KelnetDevice, Write1PointOutOfRange) {
  // Points run from 0 to 47; neither out-of-range call is sent.
  EXPECT_THAT(KNT_DIO_Write1(h, 48, 1), IsResult(ERROR_INVALID_INDEX));
  EXPECT_THAT(KNT_DIO_Write1(h, -1, 1), IsResult(ERROR_INVALID_INDEX));
  EXPECT_TRUE(device->Log().empty());
}

TEST_F(KelnetDevice, RawExchangeReturnsEverythingAfterTheLengthByte) {
  device->Script({Fault::Kind::Raw, {}, Frame("hello")});
  int32_t in = 3, out = 16;
  char buf[16];
  ASSERT_THAT(KNT_DEB_StrToStr(h, &in, "abc", &out, buf), IsResult(ERROR_SUCCESS));
  // The reply comes back without its length byte: Frame("hello") gives "hello".
  EXPECT_EQ(std::string(buf, static_cast<size_t>(out)), "hello");
  EXPECT_EQ(Frames(1)[0], Frame("abc"));
  in = 0;
  out = 3;
  // No input and a null pointer send an empty frame. The device's refusal still returns success
  // here, and only out = 3 bytes of it are copied.
  ASSERT_THAT(KNT_DEB_StrToStr(h, &in, nullptr, &out, buf),
              IsResult(ERROR_SUCCESS));  // the device refuses: "_Err" 01 00 00 00
  EXPECT_EQ(out, 3);
  EXPECT_EQ(std::string(buf, 3), "_Er");
  EXPECT_EQ(Frames(2)[1], Bytes({0}));  // an empty frame
}

TEST_F(KelnetDevice, ExportVariantsShareTheEntry) {
  EXPECT_THAT(VBKNT_DIO_Write1(h, 1, 1), IsResult(ERROR_SUCCESS));
  EXPECT_THAT(_KNT_DIO_Write1(h, 2, 1), IsResult(ERROR_SUCCESS));
  EXPECT_THAT(KNT_LogEnable(), IsResult(ERROR_SUCCESS));
  // Points 1 and 2 are bits 1 and 2 of byte 0, 0x06; KNT_LogEnable just has to return success.
  EXPECT_EQ(device->Points()[0], 0x06);
}

// Declared with C linkage; the call is given only the host text, with no handle.
extern "C" uint32_t kelnet_c_read_all(const char* host, uint8_t* points, int32_t* size);

TEST_F(KelnetDevice, CallableFromC) {
  // Six characters fill all six point bytes, so a read that lost any byte shows.
  device->SetPoints("c-call");
  uint8_t b[6];
  int32_t n = 6;
  ASSERT_THAT(kelnet_c_read_all(device->Address().c_str(), b, &n), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 6), "c-call");
}
