// Every request gets its own reply or a failure: a peer that answers late,
// twice, in pieces or with a wrong length never has one request's reply
// taken as another's, and after a time-out in step the requests reach the
// device in call order; threads sharing a handle take turns; and the fresh
// connection a call makes after such a peer ends as promptly as any call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "fixture.h"

using namespace kntest;

namespace {

// KNT_DIO_ReadAll into six bytes; `got` holds what it stored.
uint32_t ReadAll(KNT_HANDLE h, std::string& got) {
  uint8_t b[6] = {};
  int32_t n = 6;
  const uint32_t rc = KNT_DIO_ReadAll(h, &n, b);
  got.assign(reinterpret_cast<char*>(b), n >= 0 && n <= 6 ? static_cast<size_t>(n) : 0);
  return rc;
}

// KNT_DIO_WriteAll of six point bytes.
uint32_t WriteAll(KNT_HANDLE h, const std::string& six) {
  int32_t n = 6;
  return KNT_DIO_WriteAll(h, &n, six.data());
}

struct Hostile {
  const char* name;
  Fault fault;     // what the peer does with the first request
  uint32_t first;  // what the first call returns
  bool held;       // the fault keeps back bytes, released after the first call
  size_t connections;
  const char* last;  // the device's points once it has taken every request
};

}  // namespace

TEST_F(KelnetDevice, AReplyNeverAnswersALaterRequestNorAFailedWriteALaterOne) {
  // The first call writes "first!" and meets the peer's fault, the second
  // writes "second" and the third reads the points back. A reply taken for
  // a request it does not answer shows as 13 (a write's "W_OK" for the
  // read) or as the wrong points; a write that failed and took effect after
  // the one that returned 0 shows in the device's points at the end. Where
  // the frames stay in step after a time-out the connection is kept, so the
  // device takes the requests in call order.
  const Hostile cases[] = {
      {"late reply", {Fault::Kind::Held}, ERROR_TIMEOUT, true, 1, "second"},
      {"request taken only behind the next one", {Fault::Kind::Deferred}, ERROR_TIMEOUT, false, 1,
       "second"},
      {"cut frame, then the rest", {Fault::Kind::Held, {}, "", 5}, ERROR_TIMEOUT, true, 2,
       "second"},
      // The true reply would come just before the second request's: only
      // a fresh connection keeps it from answering that one. The write that
      // got 13 is taken on the old connection after the others.
      {"wrong code, then the reply behind the next request",
       {Fault::Kind::Deferred, {}, Frame("R_OK" + Frame("zzzzzz"))}, ERROR_INVALID_DATA, false, 2,
       "first!"},
      {"duplicated reply", {Fault::Kind::OverLong, {}, Frame("W_OK" + Bytes({6}))}, ERROR_SUCCESS,
       false, 2, "second"},
      {"length byte past what comes", {Fault::Kind::Raw, {}, Bytes({255}) + "W_OK" + "x"},
       ERROR_TIMEOUT, false, 2, "second"},
      {"correct peer", {}, ERROR_SUCCESS, false, 1, "second"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(KNT_Disconnect(h), IsResult(ERROR_SUCCESS));
    h = nullptr;
    device.reset();
    device = StartDevice();
    ASSERT_NE(device, nullptr);
    h = KNT_Connect(device->Address().c_str(), 0);
    ASSERT_NE(h, nullptr);
    device->Script(c.fault);
    // Short where no reply can come in time, yet long enough for what the
    // peer sends at once to be in by then; the others never run into it.
    ASSERT_THAT(KNT_SetTimeout(h, c.first == ERROR_TIMEOUT ? 1000 : kLongTimeout),
                IsResult(ERROR_SUCCESS));
    EXPECT_THAT(WriteAll(h, "first!"), IsResult(c.first));
    if (c.held) {
      // Once the device holds the answer, the rest reaches the client.
      ASSERT_TRUE(device->WaitForFrames(1, 30s));
      ASSERT_TRUE(device->Release(30s));
    }
    ASSERT_THAT(KNT_SetTimeout(h, kLongTimeout), IsResult(ERROR_SUCCESS));
    EXPECT_THAT(WriteAll(h, "second"), IsResult(ERROR_SUCCESS));
    std::string got;
    EXPECT_THAT(ReadAll(h, got), IsResult(ERROR_SUCCESS));
    EXPECT_EQ(got, "second");
    ASSERT_TRUE(device->Release(30s));  // whatever the device still holds
    EXPECT_TRUE(device->WaitForFrames(3, 60s));
    EXPECT_EQ(device->Points(), c.last);
    EXPECT_EQ(device->Accepted(), c.connections);
  }
}

TEST_F(KelnetDevice, ThreadsOnOneHandleEachGetTheirOwnReplies) {
  // Thread t alone writes point t (bit t of byte 0) and reads all points
  // back after each write: its bit must be what it wrote, and nothing else
  // set. A reply taken by the wrong thread shows as 13 (a write's "W_OK"
  // for a read) or as the wrong bit.
  constexpr int kThreads = 8, kRounds = 100;
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds && faults[t].empty(); ++round) {
        const uint8_t value = static_cast<uint8_t>(round % 2);
        std::string got;
        if (uint32_t rc = KNT_DIO_Write1(h, t, value)) {
          faults[t] = "write " + DescribeResult(rc);
        } else if (uint32_t rc = ReadAll(h, got)) {
          faults[t] = "read " + DescribeResult(rc);
        } else if (got.size() != 6 || ((static_cast<uint8_t>(got[0]) >> t) & 1) != value ||
                   got.substr(1) != std::string(5, '\0')) {
          faults[t] = "read back the wrong points after writing " + std::to_string(value);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
  EXPECT_EQ(device->Accepted(), 1u);  // a peer in step is never left
  EXPECT_EQ(Frames(2 * kThreads * kRounds).size(), size_t{2 * kThreads * kRounds});
}

TEST_F(KelnetDevice, DisconnectEndsTheCallsWaitingForTheHandle) {
  // One call waits for a reply that never comes; others wait for their
  // turn. KNT_Disconnect ends them all at once, and none of them connects
  // again to the device.
  device->Script({Fault::Kind::NoReply});
  std::vector<uint32_t> codes(4, ERROR_SUCCESS);
  std::vector<std::thread> callers;
  callers.emplace_back([&] {
    std::string got;
    codes[0] = ReadAll(h, got);
  });
  ASSERT_TRUE(device->WaitForFrames(1, 30s));
  for (size_t i = 1; i < codes.size(); ++i) {
    callers.emplace_back([&, i] { codes[i] = KNT_DIO_Write1(h, 1, 1); });
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(KNT_Disconnect(h), IsResult(ERROR_SUCCESS));
  for (std::thread& caller : callers) caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  h = nullptr;
  EXPECT_THAT(codes[0], IsResult(NERR_NOT_CONNECTED));
  for (uint32_t rc : codes) {
    EXPECT_THAT(rc, testing::AnyOf(IsResult(NERR_NOT_CONNECTED), IsResult(ERROR_INVALID_HANDLE)));
  }
  EXPECT_EQ(device->Accepted(), 1u);
  EXPECT_EQ(device->Log().size(), 1u);
}

namespace {

// A bare listener with an accept queue of one, on a loopback address of
// its own. It takes the handle's connection and never answers, so the
// handle's first two requests time out and its next one connects again.
class SilentPeer {
 public:
  ~SilentPeer() {
    for (int fd : {listener_, taken_, filler_}) {
      if (fd >= 0) close(fd);
    }
  }
  bool Listen() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (const std::string& candidate : CandidateAddresses()) {
      sockaddr_in a = Loopback(candidate);
      if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        address_ = candidate;
        return listen(listener_, 0) == 0;
      }
    }
    return false;
  }
  const std::string& Address() const { return address_; }
  bool Take() {
    taken_ = Ready(listener_, POLLIN) ? accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    return taken_ >= 0;
  }
  // A connection of the peer's own left in the queue: a new connect then
  // gets no answer (its SYN is dropped) until the queue has room.
  bool FillQueue() {
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = Loopback(address_);
    connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return Ready(filler_, POLLOUT);
  }
  // Connects are refused from now on.
  void StopListening() {
    close(listener_);
    listener_ = -1;
  }
  // The client ended the connection the peer took (its request read and
  // dropped on the way).
  bool SeesClose() {
    char buf[256];
    while (Ready(taken_, POLLIN)) {
      if (recv(taken_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

 private:
  static sockaddr_in Loopback(const std::string& address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kelsim::net::kBasePort);
    a.sin_addr.s_addr = inet_addr(address.c_str());
    return a;
  }
  static bool Ready(int fd, short events) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, 30000) == 1;
  }
  int listener_ = -1, taken_ = -1, filler_ = -1;
  std::string address_;
};

// The device stayed silent about the handle's first request through the
// time-out of a second one on the same connection: the next request
// connects again.
class KelnetReconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.Listen());
    h = KNT_Connect(peer.Address().c_str(), 0);
    ASSERT_NE(h, nullptr) << DescribeResult(GetLastError());
    ASSERT_TRUE(peer.Take());
    ASSERT_THAT(KNT_SetTimeout(h, 200), IsResult(ERROR_SUCCESS));
    std::string got;
    ASSERT_THAT(ReadAll(h, got), IsResult(ERROR_TIMEOUT));
    ASSERT_THAT(ReadAll(h, got), IsResult(ERROR_TIMEOUT));
  }
  void TearDown() override {
    if (h != nullptr) {
      EXPECT_THAT(KNT_Disconnect(h), IsResult(ERROR_SUCCESS));
    }
  }
  SilentPeer peer;
  KNT_HANDLE h = nullptr;
};

}  // namespace

TEST_F(KelnetReconnect, RefusedLeavesTheHandleDown) {
  peer.StopListening();
  uint8_t b[6];
  int32_t n = 6;
  EXPECT_THAT(KNT_DIO_ReadAll(h, &n, b), IsResult(NERR_NOT_CONNECTED));
  EXPECT_EQ(n, 6);  // as for a connection that dropped during the call
  EXPECT_TRUE(peer.SeesClose());
  EXPECT_THAT(KNT_DIO_ReadAll(h, &n, b), IsResult(NERR_NOT_CONNECTED));
  EXPECT_EQ(n, 0);
  EXPECT_THAT(KNT_SetTimeout(h, 100), IsResult(NERR_NOT_CONNECTED));
}

TEST_F(KelnetReconnect, UnansweredConnectEndsAtTheTimeout) {
  // Without a bound the connect would wait for the system to give up,
  // minutes later.
  ASSERT_TRUE(peer.FillQueue());
  ASSERT_THAT(KNT_SetTimeout(h, 500), IsResult(ERROR_SUCCESS));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(KNT_DIO_Write1(h, 0, 1), IsResult(NERR_NOT_CONNECTED));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 30s);
}

TEST_F(KelnetReconnect, DisconnectEndsACallWaitingForItsNewConnection) {
  ASSERT_TRUE(peer.FillQueue());
  ASSERT_THAT(KNT_SetTimeout(h, kLongTimeout), IsResult(ERROR_SUCCESS));
  uint32_t rc = ERROR_SUCCESS;
  std::thread caller([&] { rc = KNT_DIO_Write1(h, 0, 1); });
  // The old connection is let go just before the new one is made.
  ASSERT_TRUE(peer.SeesClose());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(KNT_Disconnect(h), IsResult(ERROR_SUCCESS));
  caller.join();
  h = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_THAT(rc, IsResult(NERR_NOT_CONNECTED));
}
