// Connection, time-outs, device refusals and malformed replies, and the
// limits the library mends (24 instead of a cut frame).
#include <cstring>

#include "fixture.h"

using namespace kntest;

namespace {
uint32_t ReadAll(KNT_HANDLE h, std::string* out = nullptr) {
  uint8_t b[6] = {};
  int32_t n = 6;
  uint32_t rc = KNT_DIO_ReadAll(h, &n, b);
  if (out != nullptr) *out = std::string(reinterpret_cast<char*>(b), static_cast<size_t>(n));
  return rc;
}

// Waits until the handle sees its connection dropped (SetTimeout answers 2250).
bool Dropped(KNT_HANDLE h) {
  return WaitFor([&] { return KNT_SetTimeout(h, 100) == NERR_NOT_CONNECTED; });
}
}  // namespace

TEST(KelnetConnect, SelectorPicksThePortByItsLowFourBits) {
  Options options;
  options.selector = 3;
  auto device = StartDevice(options);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->Port(), 51939);
  KNT_HANDLE h = KNT_Connect(device->Address().c_str(), 0x0013);
  ASSERT_NE(h, nullptr);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_SUCCESS));
  EXPECT_THAT(ReadAll(h), IsResult(ERROR_SUCCESS));
  EXPECT_THAT(KNT_Disconnect(h), IsResult(ERROR_SUCCESS));

  options.selector = 15;
  auto device15 = StartDevice(options, 1);
  ASSERT_NE(device15, nullptr);
  EXPECT_EQ(device15->Port(), 51951);
  h = KNT_Connect(device15->Address().c_str(), 15);
  ASSERT_NE(h, nullptr);
  EXPECT_THAT(KNT_Disconnect(h), IsResult(ERROR_SUCCESS));
}

TEST(KelnetConnect, NotListeningFailsWith1203) {
  Options options;
  options.listen = false;  // the address is taken but nobody accepts
  auto device = StartDevice(options);
  ASSERT_NE(device, nullptr);
  SetLastError(0);
  EXPECT_EQ(KNT_Connect(device->Address().c_str(), 0), nullptr);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_NO_NET_OR_BAD_PATH));
  SetLastError(0);
  EXPECT_EQ(KNT_Connect("", 0), nullptr);  // resolves to nothing
  EXPECT_THAT(GetLastError(), IsResult(ERROR_NO_NET_OR_BAD_PATH));
  SetLastError(0);
  EXPECT_EQ(KNT_Connect(reinterpret_cast<const char*>(16), 0), nullptr);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_NOACCESS));
}

TEST(KelnetConnect, CloseRightAfterAcceptLeavesAHandleThatAnswers2250) {
  Options options;
  options.closeOnAccept = true;
  auto device = StartDevice(options);
  ASSERT_NE(device, nullptr);
  KNT_HANDLE h = KNT_Connect(device->Address().c_str(), 0);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(Dropped(h));
  EXPECT_THAT(ReadAll(h), IsResult(NERR_NOT_CONNECTED));
  EXPECT_THAT(KNT_Disconnect(h), IsResult(ERROR_SUCCESS));
}

TEST(KelnetHandle, ForeignPointersAreNotHandles) {
  uint32_t junk[16] = {};
  EXPECT_THAT(KNT_Disconnect(nullptr), IsResult(ERROR_INVALID_HANDLE));
  EXPECT_THAT(KNT_Disconnect(junk), IsResult(ERROR_INVALID_HANDLE));
  EXPECT_THAT(KNT_Disconnect(reinterpret_cast<void*>(8)), IsResult(ERROR_INVALID_HANDLE));
  EXPECT_THAT(KNT_DIO_Write1(reinterpret_cast<void*>(3), 0, 1), IsResult(ERROR_INVALID_HANDLE));
  int32_t n = 5;
  EXPECT_THAT(KNT_DIO_ReadAll(junk, &n, junk), IsResult(ERROR_INVALID_HANDLE));
  EXPECT_EQ(n, 0);
}

TEST_F(KelnetDevice, SetTimeoutRefusesZeroAndKeepsTheOldOne) {
  EXPECT_THAT(KNT_SetTimeout(h, 150), IsResult(ERROR_SUCCESS));
  EXPECT_THAT(KNT_SetTimeout(h, 0), IsResult(ERROR_BAD_LENGTH));
  EXPECT_THAT(KNT_SetTimeout(h, -5), IsResult(ERROR_BAD_LENGTH));
  device->Script({Fault::Kind::Late, 30s});
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(ReadAll(h),
              IsResult(ERROR_TIMEOUT));  // 150 ms still hold: not at once, not the late reply
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
}

TEST_F(KelnetDevice, SilenceGives1460AfterTheTimeout) {
  ASSERT_THAT(KNT_SetTimeout(h, 150), IsResult(ERROR_SUCCESS));
  device->Script({Fault::Kind::NoReply});
  auto start = std::chrono::steady_clock::now();
  int32_t n = 6;
  uint8_t b[6];
  EXPECT_THAT(KNT_DIO_ReadAll(h, &n, b), IsResult(ERROR_TIMEOUT));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
  EXPECT_EQ(n, 6);  // 1460 leaves the size as passed
}

TEST_F(KelnetDevice, LongTimeoutDoesNotWrap) {
  // A 64-bit deadline: the longest time-out must not wrap and fail at once.
  ASSERT_THAT(KNT_SetTimeout(h, 0x7FFFFFFF), IsResult(ERROR_SUCCESS));
  device->Script({Fault::Kind::Late, 50ms});
  EXPECT_THAT(ReadAll(h), IsResult(ERROR_SUCCESS));
}

TEST_F(KelnetDevice, DeviceErrorGives58WithItsNumber) {
  device->Script({Fault::Kind::Err, {}, Bytes({5, 0})});
  SetLastError(0);
  EXPECT_THAT(KNT_DIO_Write1(h, 0, 1), IsResult(ERROR_BAD_NET_RESP));
  EXPECT_EQ(GetLastError(), 5u);
  device->Script({Fault::Kind::Err, {}, ""});
  SetLastError(77);
  int32_t n = 6;
  EXPECT_THAT(KNT_DIO_WriteAll(h, &n, "\1\2\3\4\5\6"), IsResult(ERROR_BAD_NET_RESP));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(n, 0);
  // The masked write zeroes both of its sizes.
  device->Script({Fault::Kind::Err, {}, Bytes({7})});
  int32_t m = 1, d = 1;
  EXPECT_THAT(KNT_DIO_WriteMasked(h, &m, "\1", &d, "\1"), IsResult(ERROR_BAD_NET_RESP));
  EXPECT_EQ(m, 0);
  EXPECT_EQ(d, 0);
}

TEST_F(KelnetDevice, ShortAndWrongRepliesGive13) {
  device->Script({Fault::Kind::Short});
  int32_t n = 6;
  uint8_t b[6];
  EXPECT_THAT(KNT_DIO_ReadAll(h, &n, b), IsResult(ERROR_INVALID_DATA));
  EXPECT_EQ(n, 0);
  // "W_OK" to a status request: 13, and whatever else was buffered is gone.
  device->Script({Fault::Kind::Raw, {}, Frame("W_OK") + Frame("R_OK" + Frame("zz"))});
  n = 6;
  EXPECT_THAT(KNT_GetStatus(h, &n, b), IsResult(ERROR_INVALID_DATA));
  EXPECT_EQ(n, 0);
  EXPECT_THAT(ReadAll(h),
              IsResult(ERROR_SUCCESS));  // the normal answer, not the dropped stray frame
}

TEST_F(KelnetDevice, EmptyFramesAreSkippedAndDribbledRepliesAssembled) {
  device->SetPoints("ABCDEF");
  device->Script({Fault::Kind::Raw, {}, Bytes({0, 0}) + Frame("R_OK" + Frame("ABCDEF"))});
  std::string got;
  EXPECT_THAT(ReadAll(h, &got), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(got, "ABCDEF");
  device->Script({Fault::Kind::Dribble, 2ms});
  EXPECT_THAT(ReadAll(h, &got), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(got, "ABCDEF");
}

// However many empty frames come before the reply, they cost one pass: a
// million of them leave the default two seconds for the reply itself. Under
// ThreadSanitizer every byte costs several times as much, so that build gives
// the pass ten seconds: a pass per frame still takes far longer there.
#if defined(__SANITIZE_THREAD__)
constexpr int32_t EmptyFramesTimeoutMs = 10000;
#else
constexpr int32_t EmptyFramesTimeoutMs = 2000;
#endif

TEST_F(KelnetDevice, AMillionEmptyFramesBeforeTheReplyAreSkippedWithinTheTimeout) {
  device->SetPoints("ABCDEF");
  ASSERT_THAT(KNT_SetTimeout(h, EmptyFramesTimeoutMs), IsResult(ERROR_SUCCESS));
  device->Script(
      {Fault::Kind::Raw, {}, std::string(1000000, '\0') + Frame("R_OK" + Frame("ABCDEF"))});
  std::string got;
  EXPECT_THAT(ReadAll(h, &got), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(got, "ABCDEF");
}

TEST_F(KelnetDevice, OversizeRequestsGive24AndSendNothing) {
  std::string big(300, '\x01');
  int32_t n = 251;  // "WADO" + frame(251) is 256 bytes of content
  EXPECT_THAT(KNT_DIO_WriteAll(h, &n, big.data()), IsResult(ERROR_BAD_LENGTH));
  EXPECT_EQ(n, 0);
  n = 222;  // "ChIO" + frame(222) + frame(28)
  EXPECT_THAT(KNT_DIO_Configure(h, &n, big.data(), big.data()), IsResult(ERROR_BAD_LENGTH));
  EXPECT_EQ(n, 0);
  int32_t m = 125, d = 126;
  EXPECT_THAT(KNT_DIO_WriteMasked(h, &m, big.data(), &d, big.data()), IsResult(ERROR_BAD_LENGTH));
  EXPECT_EQ(m, 0);
  EXPECT_EQ(d, 0);
  int32_t in = 256, out = 8;
  char buf[8];
  EXPECT_THAT(KNT_DEB_StrToStr(h, &in, big.data(), &out, buf), IsResult(ERROR_BAD_LENGTH));
  EXPECT_EQ(out, 0);
  n = 0;
  EXPECT_THAT(KNT_DIO_WriteAll(h, &n, big.data()), IsResult(ERROR_BAD_LENGTH));
  EXPECT_TRUE(device->Log().empty());
  // The largest that fit are sent whole.
  n = 250;
  EXPECT_THAT(KNT_DIO_WriteAll(h, &n, big.data()), IsResult(ERROR_SUCCESS));
  n = 221;
  EXPECT_THAT(KNT_DIO_Configure(h, &n, big.data(), big.data()), IsResult(ERROR_SUCCESS));
  m = 125, d = 125;
  EXPECT_THAT(KNT_DIO_WriteMasked(h, &m, big.data(), &d, big.data()), IsResult(ERROR_SUCCESS));
  auto log = Frames(3);
  EXPECT_EQ(static_cast<uint8_t>(log[0][0]), 255);
  EXPECT_EQ(log[0].size(), 256u);
}

TEST_F(KelnetDevice, PeerCloseDuringARequestGives2250) {
  // The request ends when the connection does, not at its time-out.
  ASSERT_THAT(KNT_SetTimeout(h, kLongTimeout), IsResult(ERROR_SUCCESS));
  device->Script({Fault::Kind::CloseAfter});
  int32_t n = 6;
  uint8_t b[6];
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(KNT_DIO_ReadAll(h, &n, b), IsResult(NERR_NOT_CONNECTED));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(n, 6);  // the 2250 that replaces 1460 leaves the size
  EXPECT_THAT(KNT_DIO_ReadAll(h, &n, b), IsResult(NERR_NOT_CONNECTED));
  EXPECT_EQ(n, 0);
}

TEST_F(KelnetDevice, DisconnectWhileARequestWaits) {
  // The device goes away while a request waits for its reply; the request
  // ends with 2250 and the handle disconnects at once.
  ASSERT_THAT(KNT_SetTimeout(h, kLongTimeout), IsResult(ERROR_SUCCESS));
  device->Script({Fault::Kind::NoReply});
  std::thread stopper([&] {
    device->WaitForFrames(1, 30s);
    device->Stop();
  });
  EXPECT_THAT(ReadAll(h), IsResult(NERR_NOT_CONNECTED));
  stopper.join();
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(KNT_Disconnect(h), IsResult(ERROR_SUCCESS));
  h = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(KelnetDevice, DisconnectWithRequestsStillQueued) {
  // Posted requests not yet sent when the handle goes: the write thread
  // ends, both threads are joined, nothing hangs.
  device->Script({Fault::Kind::NoReply});
  ASSERT_THAT(KNT_SetTimeout(h, 20), IsResult(ERROR_SUCCESS));
  for (int i = 0; i < 5; ++i) ReadAll(h);
  EXPECT_THAT(KNT_Disconnect(h), IsResult(ERROR_SUCCESS));
  h = nullptr;
  EXPECT_TRUE(device->WaitForClosed(1, 30s));
}

TEST(KelnetTwoDevices, TwoConnectionsAtOnce) {
  auto a = StartDevice({}, 1), b = StartDevice({}, 2);
  ASSERT_TRUE(a && b);
  a->SetPoints("AAAAAA");
  b->SetPoints("BBBBBB");
  auto run = [](Device* d, std::string expect, bool* ok) {
    KNT_HANDLE h = KNT_Connect(d->Address().c_str(), 0);
    *ok = h != nullptr && KNT_SetTimeout(h, kLongTimeout) == ERROR_SUCCESS;
    for (int i = 0; i < 200 && *ok; ++i) {
      std::string got;
      *ok = ReadAll(h, &got) == ERROR_SUCCESS && got == expect;
    }
    if (h != nullptr) *ok = KNT_Disconnect(h) == ERROR_SUCCESS && *ok;
  };
  bool okA = false, okB = false;
  std::thread ta(run, a.get(), "AAAAAA", &okA), tb(run, b.get(), "BBBBBB", &okB);
  ta.join();
  tb.join();
  EXPECT_TRUE(okA);
  EXPECT_TRUE(okB);
}

TEST_F(KelnetDevice, FloodingPeerIsDroppedEvenWhileTheHandleIsIdle) {
  // After its answer the device sends reply frames without end. Nobody asks
  // for them: the library keeps at most a bounded amount, then drops the
  // connection instead of growing without limit.
  device->Script({Fault::Kind::Flood, {}, Frame("R_OK" + Frame("ZZZZZZ"))});
  EXPECT_THAT(ReadAll(h), IsResult(ERROR_SUCCESS));
  EXPECT_TRUE(Dropped(h));
  EXPECT_THAT(ReadAll(h), IsResult(NERR_NOT_CONNECTED));
}

TEST_F(KelnetDevice, FloodAfterAReplyIsLeftWithItsConnection) {
  // The frames that come behind the reply (the first in the same write)
  // answer nothing: the next request leaves them with their connection and
  // gets its own answer on a fresh one.
  device->SetPoints("first!");
  device->Script({Fault::Kind::Flood, {}, Frame("R_OK" + Frame("ZZZZZZ"))});
  std::string got;
  EXPECT_THAT(ReadAll(h, &got), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(got, "first!");
  device->SetPoints("fresh!");
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(ReadAll(h, &got), IsResult(ERROR_SUCCESS));
    EXPECT_EQ(got, "fresh!");
  }
  EXPECT_EQ(device->Accepted(), 2u);
  EXPECT_TRUE(device->WaitForClosed(1, 30s));  // the flooded one
}

TEST_F(KelnetDevice, StatusTooLongForOneFrameIsRefusedByTheDevice) {
  // A status whose reply would not fit one frame is answered "_Err" 03,
  // never as a frame whose length byte does not match its content: the
  // stream stays in step and the next request reads its own reply.
  struct Case {
    uint32_t selector;
    size_t length;
    uint32_t rc;
  };
  const Case cases[] = {
      {1, 250, ERROR_SUCCESS},  // "R_OK" + frame(250 bytes): 255
      {1, 251, ERROR_BAD_NET_RESP},
      {0, 249, ERROR_SUCCESS},  // "R_OK" + frame(frame(249 bytes)): 255
      {0, 250, ERROR_BAD_NET_RESP},
      {2, 300, ERROR_BAD_NET_RESP},
  };
  device->SetPoints("ABCDEF");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "selector " << c.selector << " length " << c.length);
    device->SetStatus(static_cast<uint8_t>(c.selector), std::string(c.length, 'S'));
    uint8_t buf[300] = {};
    int32_t n = sizeof buf;
    SetLastError(0);
    EXPECT_THAT(KNT_GetStatusEx(h, c.selector, &n, buf), IsResult(c.rc));
    EXPECT_EQ(GetLastError(), c.rc == ERROR_SUCCESS ? 0u : 3u);  // the device's number
    EXPECT_EQ(n, c.rc == ERROR_SUCCESS ? static_cast<int32_t>(c.length) : 0);
    std::string points;
    EXPECT_THAT(ReadAll(h, &points), IsResult(ERROR_SUCCESS));
    EXPECT_EQ(points, "ABCDEF");
  }
}

TEST_F(KelnetDevice, DisconnectOnAnotherThreadEndsTheRequestInside) {
  // The request waits for a reply that never comes, with a long time-out;
  // KNT_Disconnect from another thread ends it (2250) and frees the handle
  // only after it has returned.
  ASSERT_THAT(KNT_SetTimeout(h, kLongTimeout), IsResult(ERROR_SUCCESS));
  device->Script({Fault::Kind::NoReply});
  uint32_t rc = 0;
  std::thread request([&] { rc = ReadAll(h); });
  ASSERT_TRUE(device->WaitForFrames(1, 30s));
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(KNT_Disconnect(h), IsResult(ERROR_SUCCESS));
  request.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_THAT(rc, IsResult(NERR_NOT_CONNECTED));
  EXPECT_THAT(KNT_Disconnect(h),
              IsResult(ERROR_INVALID_HANDLE));  // gone: refused without being read
  h = nullptr;
}

TEST(KelnetDisconnect, RequestsRacingADisconnectOnAnotherThread) {
  // A thread keeps asking on the handle while another disconnects it, at a
  // different moment each round: every answer is a result code (0 before,
  // 2250 during, 6 after), never a crash (ASan) or a race (TSan).
  auto device = StartDevice();
  ASSERT_NE(device, nullptr);
  for (int round = 0; round < 20; ++round) {
    KNT_HANDLE h = KNT_Connect(device->Address().c_str(), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_THAT(KNT_SetTimeout(h, kLongTimeout), IsResult(ERROR_SUCCESS));
    std::atomic<int> answered{0};
    std::vector<uint32_t> codes;
    std::thread asker([&] {
      for (;;) {
        uint32_t rc = ReadAll(h);
        codes.push_back(rc);
        ++answered;
        if (rc == ERROR_INVALID_HANDLE) return;
      }
    });
    ASSERT_TRUE(WaitFor([&] { return answered.load() > round % 5; }));
    EXPECT_THAT(KNT_Disconnect(h), IsResult(ERROR_SUCCESS));
    asker.join();
    for (uint32_t rc : codes) {
      EXPECT_THAT(rc, testing::AnyOf(IsResult(ERROR_SUCCESS), IsResult(NERR_NOT_CONNECTED),
                                     IsResult(ERROR_INVALID_HANDLE)));
    }
    EXPECT_THAT(codes.back(), IsResult(ERROR_INVALID_HANDLE));
  }
}
