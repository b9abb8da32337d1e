/*
 * Runs the library's interrupt waits against the simulated port-I/O driver, with two cards
 * plugged. Blocking waits run on std::async threads, and portio::WaitForPending holds the test
 * back until the driver has the wait. Firing, aborting, closing or unloading therefore meets a
 * wait that is already pending. ScriptNextWait instead completes the next wait as soon as it
 * arrives, so those calls return on the test thread. Callback tests share g_counter, which SetUp
 * resets, and they read its totals only after Unload has joined the library's threads.
 */
#include <cstring>
#include <future>
#include <vector>

#include "kelport_fixture.h"
#include "wait_for.h"

namespace {

// A callback receives nothing but its context value, so the count it bumps has to be global. SetUp
// resets it so each test starts counting from zero.
CallCounter g_counter;

class Irq : public KelportTest {
 protected:
  // The cards are plugged before Load because the library lists the cards only once, when it is
  // loaded.
  void SetUp() override {
    KelportTest::SetUp();
    g_counter.Reset();
    portio::AddCard(0x0E50, 0x300);
    portio::AddCard(0x0E51, 0x310);
    Load();
  }

  // Starts a wait on another thread and returns once the driver holds it.
  std::future<std::pair<uint32_t, DWORD>> PendingWait(int32_t card) {
    // GetLastError is read inside the lambda, so the pair carries the waiting thread's own last
    // error and not the test thread's.
    auto result = std::async(std::launch::async, [this, card] {
      uint32_t ok = k.WaitForIRQ(card);
      return std::make_pair(ok, GetLastError());
    });
    // The future goes back only after exactly one wait is pending on that card, so the caller's
    // next step acts on a wait the driver already holds.
    EXPECT_TRUE(portio::WaitForPending(card, 1, kTimeoutMs));
    return result;
  }
};

// Both waits are scripted to complete on arrival, so WaitForIRQ returns without blocking. An error
// of 0 gives KELPORT_TRUE, while ERROR_GEN_FAILURE gives 0 with that error left as the last error.
// Both waits are counted as requests sent to the driver.
TEST_F(Irq, AWaitCompletedAtOnceIsJudgedByItsOwnResult) {
  portio::ScriptNextWait(0, {0, {}});
  EXPECT_EQ(k.WaitForIRQ(0), KELPORT_TRUE);
  portio::ScriptNextWait(0, {ERROR_GEN_FAILURE, {}});
  EXPECT_EQ(k.WaitForIRQ(0), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_GEN_FAILURE));
  EXPECT_EQ(RequestsOf(IOCTL_PORTIO_IRQ_WAIT).size(), 2u);
}

TEST_F(Irq, APendingWaitEndsWithTheInterrupt) {
  struct Case {
    const char* what;
    uint32_t error;  // how the driver completes the wait
    uint32_t result;
    DWORD lastError;
  };
  const Case cases[] = {
      {"interrupt", 0, KELPORT_TRUE, 0},
      {"interrupt, no more records", ERROR_NO_MORE_FILES, KELPORT_TRUE, ERROR_NO_MORE_FILES},
      {"driver failure", ERROR_GEN_FAILURE, 0, ERROR_GEN_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto wait = PendingWait(0);
    // FireInterrupt returns the number of waits it completed, so 1 shows it ended the wait that
    // PendingWait started.
    EXPECT_EQ(portio::FireInterrupt(0, {}, c.error), 1);
    auto [result, lastError] = wait.get();
    EXPECT_EQ(result, c.result);
    // The last error is compared only in the failing case. ERROR_NO_MORE_FILES still yields
    // KELPORT_TRUE, and what it leaves as the last error is not checked.
    if (c.result == 0) {
      EXPECT_EQ(lastError, c.lastError);
    }
  }
}

TEST_F(Irq, AbortFromAnotherThreadEndsTheWaitAsFailed) {
  auto wait = PendingWait(1);
  // The abort is sent from the test thread while card 1's wait blocks on another thread.
  EXPECT_EQ(k.AbortRequest(1), KELPORT_TRUE);
  auto [result, lastError] = wait.get();
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(lastError, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(portio::PendingWaits(1), 0);
}

TEST_F(Irq, CloseCardWhileWaitingEndsTheWait) {
  auto wait = PendingWait(0);
  // CloseCard is expected to return 1 while a wait is pending. The blocked wait then returns 0,
  // and the driver keeps no wait on the card.
  EXPECT_EQ(k.CloseCard(0), 1u);
  EXPECT_EQ(wait.get().first, 0u);
  EXPECT_EQ(portio::PendingWaits(0), 0);
}

// Both kinds of wait, blocked in another thread, end when their card is
// closed and when the library is unloaded: failed, with 995, and the driver
// holds no wait afterwards.
TEST_F(Irq, CloseAndUnloadEndBothKindsOfWait) {
  struct Case {
    const char* what;
    bool changeOfState;
    bool unload;
  };
  const Case cases[] = {
      {"interrupt wait, close", false, false},
      {"change-of-state wait, close", true, false},
      {"interrupt wait, unload", false, true},
      {"change-of-state wait, unload", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An unload case clears k, leaving its function pointers null, so the next case loads the
    // library again before it starts.
    if (k.CloseCard == nullptr) Load();
    auto wait = std::async(std::launch::async, [this, c] {
      // Three bytes are room for one record at the size a freshly opened card uses.
      uint8_t records[3] = {};
      const uint32_t ok = c.changeOfState ? k.COSWaitForIRQ(0, 1, records) : k.WaitForIRQ(0);
      return std::make_pair(ok, GetLastError());
    });
    ASSERT_TRUE(portio::WaitForPending(0, 1, kTimeoutMs));
    if (c.unload) {
      // Unload runs the library's unload handler, which has to end the blocked wait. k is cleared
      // so that no pointer into the unloaded library is called, and so that the check at the top
      // of the loop reloads it.
      Unload();
      k = {};
    } else {
      EXPECT_EQ(k.CloseCard(0), 1u);
    }
    // The wait is bounded, so a wait that never ends fails the test instead of hanging it.
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(wait.get(), std::make_pair(0u, DWORD{ERROR_OPERATION_ABORTED}));
    EXPECT_EQ(portio::PendingWaits(0), 0);
  }
}

TEST_F(Irq, WaitsOnOneCardLeaveTheOtherAlone) {
  auto wait = PendingWait(1);
  // Only card 1 has a wait, so an interrupt on card 0 completes nothing, and card 1's wait stays
  // pending until its own interrupt fires.
  EXPECT_EQ(portio::FireInterrupt(0), 0);
  EXPECT_EQ(portio::PendingWaits(1), 1);
  portio::FireInterrupt(1);
  EXPECT_EQ(wait.get().first, KELPORT_TRUE);
}

TEST_F(Irq, ChangeOfStateRecordsUseTheSchemesRecordSize) {
  // Scheme 8 on card 0 is given records of 8 bytes, and the scheme number reaches the driver as
  // four little-endian bytes. A wait for 4 records then asks for 4 × 8 = 32 bytes. The driver
  // fills only 20 of them, so bytes 20 to 31 must come back zeroed. The buffer is pre-filled with
  // 0xEE so that byte 32 shows nothing was written past the 32 bytes.
  portio::SetCosRecordSize(0, 8, 8);
  EXPECT_EQ(k.SetCOSScheme(0, 8), KELPORT_TRUE);
  EXPECT_EQ(RequestsOf(IOCTL_PORTIO_COS_SCHEME).back().in, (std::vector<uint8_t>{8, 0, 0, 0}));
  uint8_t data[40];
  std::memset(data, 0xEE, sizeof data);
  auto wait = std::async(std::launch::async, [&] { return k.COSWaitForIRQ(0, 4, data); });
  ASSERT_TRUE(portio::WaitForPending(0, 1, kTimeoutMs));
  EXPECT_EQ(RequestsOf(IOCTL_PORTIO_IRQ_WAIT).back().outSize, 32u);
  std::vector<uint8_t> records(20);
  for (size_t i = 0; i < records.size(); ++i) records[i] = static_cast<uint8_t>(i + 1);
  portio::FireInterrupt(0, records);
  EXPECT_EQ(wait.get(), KELPORT_TRUE);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 20), records);
  EXPECT_EQ(std::vector<uint8_t>(data + 20, data + 32), std::vector<uint8_t>(12, 0))
      << "records the driver did not fill are zero";
  EXPECT_EQ(data[32], 0xEE) << "nothing past count x record size";
}

TEST_F(Irq, OpeningTheCardResetsTheRecordSizeToThree) {
  // Scheme 8 is first set to 8-byte records, and then the card is closed. The next wait opens it
  // again, so 2 records ask for 2 × 3 = 6 bytes. data[5] holds the last scripted byte, and data[6]
  // stays 0.
  portio::SetCosRecordSize(0, 8, 8);
  EXPECT_EQ(k.SetCOSScheme(0, 8), KELPORT_TRUE);
  k.CloseCard(0);
  uint8_t data[8] = {};
  portio::ScriptNextWait(0, {0, {1, 2, 3, 4, 5, 6}});
  EXPECT_EQ(k.COSWaitForIRQ(0, 2, data), KELPORT_TRUE);
  EXPECT_EQ(RequestsOf(IOCTL_PORTIO_IRQ_WAIT).back().outSize, 6u);
  EXPECT_EQ(data[5], 6);
  EXPECT_EQ(data[6], 0);
}

TEST_F(Irq, ChangeOfStateCountZeroWaitsWithoutRecords) {
  // A count of 0 with a null buffer is accepted. The wait asks for no output, and the three
  // scripted bytes are not delivered anywhere.
  portio::ScriptNextWait(0, {0, {1, 2, 3}});
  EXPECT_EQ(k.COSWaitForIRQ(0, 0, nullptr), KELPORT_TRUE);
  EXPECT_EQ(RequestsOf(IOCTL_PORTIO_IRQ_WAIT).back().outSize, 0u);
}

// Records asked for without room for them are refused before any wait, so
// no interrupt's records are taken and dropped.
TEST_F(Irq, ARecordCountWithoutItsBufferIsRefusedUnsent) {
  uint8_t data[3];
  struct Case {
    const char* what;
    int32_t count;
    void* buffer;
  };
  // The cases are a negative count with a real buffer, and a positive count with no buffer. The
  // last error is cleared first, so ERROR_INVALID_PARAMETER must come from the call itself.
  for (const Case& c : {Case{"negative count", -1, data}, Case{"null buffer", 2, nullptr},
                        Case{"one record, null buffer", 1, nullptr}}) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_EQ(k.COSWaitForIRQ(0, c.count, c.buffer), 0u);
    EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_PARAMETER));
  }
  EXPECT_TRUE(RequestsOf(IOCTL_PORTIO_IRQ_WAIT).empty());
  EXPECT_EQ(portio::PendingWaits(0), 0);
}

TEST_F(Irq, RecordsForABadBufferAreAFaultNotACrash) {
  portio::ScriptNextWait(0, {0, {1, 2, 3}});
  // Address 8 cannot be written. The records of the completed wait yield 0 with ERROR_NOACCESS
  // instead of a crash, and the next call shows the card still takes waits.
  EXPECT_EQ(k.COSWaitForIRQ(0, 1, reinterpret_cast<void*>(uintptr_t{8})), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_NOACCESS));
  uint8_t data[3] = {};
  portio::ScriptNextWait(0, {0, {4, 5, 6}});
  EXPECT_EQ(k.COSWaitForIRQ(0, 1, data), KELPORT_TRUE) << "the card takes the next wait";
  EXPECT_EQ(data[2], 6);
}

TEST_F(Irq, AnOversizedRecordSizeFromTheDriverIsRefused) {
  // A record size of 0x10000000 from the driver makes SetCOSScheme fail and leaves the size at 3.
  // A count of 0x7FFFFFFF × 3 bytes, about 6 GiB, is then refused before anything is sent. Past
  // the 4096 limit, 4097 fails with ERROR_INVALID_DATA, while 4096 is accepted and sizes the next
  // wait.
  portio::SetCosRecordSize(0, 9, 0x10000000);
  EXPECT_EQ(k.SetCOSScheme(0, 9), 0u);
  uint8_t data[3] = {};
  portio::ScriptNextWait(0, {0, {7, 8, 9}});
  EXPECT_EQ(k.COSWaitForIRQ(0, 1, data), KELPORT_TRUE);
  EXPECT_EQ(RequestsOf(IOCTL_PORTIO_IRQ_WAIT).back().outSize, 3u) << "the record size stayed 3";
  EXPECT_EQ(k.COSWaitForIRQ(0, 0x7FFFFFFF, data), 0u) << "count x size past 2 GiB";
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_PARAMETER));
  // 4096 bytes is the largest record taken.
  std::vector<uint8_t> record(4097);
  portio::SetCosRecordSize(0, 9, 4097);
  EXPECT_EQ(k.SetCOSScheme(0, 9), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_DATA));
  portio::SetCosRecordSize(0, 9, 4096);
  ASSERT_EQ(k.SetCOSScheme(0, 9), KELPORT_TRUE);
  portio::ScriptNextWait(0, {0, {7, 8, 9}});
  EXPECT_EQ(k.COSWaitForIRQ(0, 1, record.data()), KELPORT_TRUE);
  EXPECT_EQ(RequestsOf(IOCTL_PORTIO_IRQ_WAIT).back().outSize, 4096u);
}

TEST_F(Irq, PollReturnsTheLastErrorTheRequestLeft) {
  // PollForIRQ returns the driver's value, 0 by default and 1234 once set. Card 5 is beyond the
  // two plugged cards, so it returns 0 with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(k.PollForIRQ(0), 0u);
  portio::SetPollResult(0, 1234);
  EXPECT_EQ(k.PollForIRQ(0), 1234u);
  SetLastError(0);
  EXPECT_EQ(k.PollForIRQ(5), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_PARAMETER));
}

TEST_F(Irq, ForgetAndAbortAreSentWithoutBuffers) {
  EXPECT_EQ(k.ForgetIRP(0), KELPORT_TRUE);
  EXPECT_EQ(k.AbortRequest(0), KELPORT_TRUE);
  portio::FailNext(0, IOCTL_PORTIO_FORGET, ERROR_GEN_FAILURE);
  EXPECT_EQ(k.ForgetIRP(0), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_GEN_FAILURE));
  // Only the first request of each code is inspected. It carries no input bytes and asks for no
  // output.
  for (uint32_t code : {IOCTL_PORTIO_FORGET, IOCTL_PORTIO_ABORT_WAIT}) {
    auto sent = RequestsOf(code);
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent[0].in.empty());
    EXPECT_EQ(sent[0].outSize, 0u);
  }
}

// Records every call it receives, together with its context, in g_counter.
void KELPORT_STDCALL CountCall(uint32_t context) { g_counter.Bump(context); }

TEST_F(Irq, CallbackThreadRunsOnEveryInterruptUntilCloseCard) {
  // Each round waits for the callback thread's next wait before firing, so FireInterrupt completes
  // it and returns 1. After the fifth callback the thread waits once more, and CloseCard ends that
  // wait. Unload joins the thread, which gives kCalls + 1 waits in total.
  constexpr int kCalls = 5;
  EXPECT_EQ(k.VBStartIRQCallback(0, CountCall, 0xC0FFEE), KELPORT_TRUE);
  for (int i = 1; i <= kCalls; ++i) {
    ASSERT_TRUE(portio::WaitForPending(0, 1, kTimeoutMs));
    EXPECT_EQ(portio::FireInterrupt(0), 1);
    ASSERT_TRUE(g_counter.WaitFor(i, kTimeoutMs));
  }
  ASSERT_TRUE(portio::WaitForPending(0, 1, kTimeoutMs));
  EXPECT_EQ(k.CloseCard(0), 1u);
  Unload();  // joins the callback thread
  EXPECT_EQ(g_counter.calls, kCalls);
  EXPECT_EQ(g_counter.lastContext, 0xC0FFEEu);
  EXPECT_EQ(RequestsOf(IOCTL_PORTIO_IRQ_WAIT).size(), kCalls + 1u) << "no wait after the close";
}

// These are globals because the callback gets only its context. The callback closes its own card
// from inside the callback thread and then bumps the counter.
int32_t g_closeFromCallback = -1;
BoundExports* g_api = nullptr;
void KELPORT_STDCALL CloseFromCallback(uint32_t context) {
  g_api->CloseCard(g_closeFromCallback);
  g_counter.Bump(context);
}

// A callback thread between two waits must not open its closed card again.
TEST_F(Irq, CallbackThreadNeverReopensAClosedCard) {
  // After the callback closes card 1, the thread must send no further wait, so exactly one
  // IRQ_WAIT request is expected.
  g_api = &k;
  g_closeFromCallback = 1;
  EXPECT_EQ(k.VBStartIRQCallback(1, CloseFromCallback, 1), KELPORT_TRUE);
  ASSERT_TRUE(portio::WaitForPending(1, 1, kTimeoutMs));
  portio::FireInterrupt(1);
  ASSERT_TRUE(g_counter.WaitFor(1, kTimeoutMs));
  Unload();
  EXPECT_EQ(RequestsOf(IOCTL_PORTIO_IRQ_WAIT).size(), 1u);
  EXPECT_EQ(g_counter.calls, 1);
}

// An abort ends every callback thread started on the card before it, even
// one whose wait is still on its way to the driver: the driver holds the
// wait at its door while the abort, finding nothing to end, goes through.
// A thread started after the aborts takes the card's interrupts.
TEST_F(Irq, AbortEndsACallbackThreadWhoseWaitHadNotReachedTheDriver) {
  // The race is repeated 100 times. HoldWaits keeps an arriving wait at the driver's door, not yet
  // pending, and WaitForHeld confirms the thread's wait is there. AbortRequest then finds nothing
  // pending but still has to end that thread. ReleaseWaits lets the held wait through, and it must
  // end too. Finally the only callback seen has context 2, from the thread started after the
  // aborts.
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    portio::HoldWaits(0);
    ASSERT_EQ(k.VBStartIRQCallback(0, CountCall, 1), KELPORT_TRUE);
    ASSERT_TRUE(portio::WaitForHeld(0, 1, kTimeoutMs));
    EXPECT_EQ(k.AbortRequest(0), KELPORT_TRUE);
    portio::ReleaseWaits(0);
    ASSERT_TRUE(kel_test::WaitFor([] { return portio::PendingWaits(0) == 0; },
                                  std::chrono::milliseconds(kTimeoutMs)));
  }
  EXPECT_EQ(RequestsOf(IOCTL_PORTIO_IRQ_WAIT).size(), size_t{kRounds}) << "one wait a thread";
  EXPECT_EQ(k.VBStartIRQCallback(0, CountCall, 2), KELPORT_TRUE);
  ASSERT_TRUE(portio::WaitForPending(0, 1, kTimeoutMs));
  EXPECT_EQ(portio::FireInterrupt(0), 1);
  ASSERT_TRUE(g_counter.WaitFor(1, kTimeoutMs));
  EXPECT_EQ(k.CloseCard(0), 1u);
  Unload();
  EXPECT_EQ(g_counter.calls, 1);
  EXPECT_EQ(g_counter.lastContext, 2u);
}

// When the driver fails the wait, the thread ends without calling the callback and without sending
// another wait.
TEST_F(Irq, CallbackThreadEndsWhenTheDriverFailsTheWait) {
  EXPECT_EQ(k.VBStartIRQCallback(0, CountCall, 0), KELPORT_TRUE);
  ASSERT_TRUE(portio::WaitForPending(0, 1, kTimeoutMs));
  portio::FireInterrupt(0, {}, ERROR_GEN_FAILURE);
  Unload();
  EXPECT_EQ(g_counter.calls, 0);
  EXPECT_EQ(RequestsOf(IOCTL_PORTIO_IRQ_WAIT).size(), 1u);
}

}  // namespace
