// Ring acquisition and ADC_ReadData: ring and buffer sizes, whole scans out
// of the ring in volts, the three time-out modes, wrap-around and a full
// ring, overrun, outputs proved before scans are taken, and readers woken
// by a failed stream and by the end.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "adc_fixture.h"
#include "result_code.h"

namespace kelbus_test {
namespace {

using kelsim::Fault;
using kelsim::RequestKind;

constexpr double Inf = std::numeric_limits<double>::infinity();
// 0-10 V: volts = count / 6553.6.
constexpr double VoltsPerCount = 10.0 / 65536;

class AdcRing : public AdcTest {
 protected:
  // A board that takes the stream's start and stop but sends only what the
  // test queues.
  void PlugQuiet(uint16_t pid = 0x8040) {
    PlugAdc(pid);
    board->OnControl(ReqAcquire, kelsim::Direction::Out,
                     [](const kelsim::SetupPacket&, auto) { return kelsim::Reply{}; });
  }
  // Queues words on pipe 0x86 as one packet, for the stream to read.
  void Queue(const std::vector<uint16_t>& words) {
    std::vector<uint8_t> bytes;
    for (uint16_t w : words) bytes.insert(bytes.end(), {uint8_t(w), uint8_t(w >> 8)});
    board->PushPacket(0x86, bytes);
  }
  // Words k .. k + n - 1.
  static std::vector<uint16_t> Words(uint32_t k, uint32_t n) {
    std::vector<uint16_t> w(n);
    for (uint32_t i = 0; i < n; ++i) w[i] = uint16_t(k + i);
    return w;
  }
  // The board's fresh block: channels 0-15, one sample each, 0-10 V.
  std::vector<uint8_t> block = std::vector<uint8_t>(20, 0);
  void SetUp() override { block[cbScanLimits] = 0xF0; }
  static constexpr size_t cbScanLimits = 18;

  uint32_t Read(uint32_t& scans, std::vector<double>& out, double timeout) {
    out.assign(size_t{scans} * 16 + 16, -1.0);
    return ADC_ReadData(Slot, block.data(), &scans, out.data(), timeout);
  }
  // Waits until the stream has read everything queued.
  void WaitQueued() {
    ASSERT_TRUE(WaitFor([&] { return board->InQueued(0x86) == 0; }));
  }
  // Waits until everything queued is in the ring: the stream waits in its
  // next read and no buffer it filled is left to deliver.
  void WaitDelivered() {
    ASSERT_TRUE(WaitFor([&] {
      int32_t blank = 0, accessing = 0, got = 0;
      return board->InQueued(0x86) == 0 && board->WaitBlockedReads(0x86, 1, {}) &&
             ADC_BulkContinuousDebug(Slot, &blank, &accessing, &got) == 0 && accessing == 1 &&
             got == 0;
    }));
  }
  // The counts of `scans` scans of 0-10 V doubles.
  static std::vector<uint16_t> Counts(const std::vector<double>& volts, uint32_t scans) {
    std::vector<uint16_t> counts(size_t{scans} * 16);
    for (size_t i = 0; i < counts.size(); ++i)
      counts[i] = uint16_t(std::lround(volts[i] / VoltsPerCount));
    return counts;
  }
};

// Rounding down to whole blocks, the floor, the blocks per buffer and the
// buffer size each gives the reads.
TEST_F(AdcRing, RingAndBufferSizes) {
  struct Case {
    uint32_t ring;
    uint32_t blocks;
    uint32_t result;
    uint32_t readSize;
  } cases[] = {
      {5000, 0, 0, 1024}, {4095, 0, ERROR_INVALID_USER_BUFFER, 0},
      {4096, 9, ERROR_INVALID_USER_BUFFER, 0}, {4096, 8, 0, 4096},
      {65536, 0, 0, 8192}, {4600, 1, 0, 512},
  };
  PlugQuiet();
  for (const Case& c : cases) {
    board->ClearLog();
    EXPECT_THAT(ADC_BulkContinuousRingStart(Slot, c.ring, c.blocks), IsResult(c.result))
        << c.ring << " " << c.blocks;
    if (c.result != 0) continue;
    ASSERT_TRUE(board->WaitBlockedReads(0x86, 1, std::chrono::seconds(30)));
    EXPECT_EQ(EndQuiet(), 0u);
    const auto reads = Requests(board, RequestKind::BulkIn);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.front().requested, c.readSize) << c.ring;
  }
}

// Time-out 0: whole scans only, as many as are there up to the count; the
// half scan stays for later.
TEST_F(AdcRing, ZeroTimeOutTakesTheWholeScansThatAreThere) {
  PlugQuiet();
  ASSERT_EQ(ADC_BulkContinuousRingStart(Slot, 8192, 0), 0u);
  uint32_t scans = 0;
  std::vector<double> out;
  EXPECT_EQ(Read(scans, out, 0), 0u) << "0 wanted: nothing happens";
  Queue(Words(0, 40));  // 2.5 scans
  WaitQueued();
  scans = 5;
  ASSERT_TRUE(WaitFor([&] {
    scans = 5;
    return Read(scans, out, 0) == 0;
  }));
  ASSERT_EQ(scans, 2u);
  for (int i = 0; i < 32; ++i) EXPECT_DOUBLE_EQ(out[i], i * VoltsPerCount) << i;
  EXPECT_EQ(out[32], -1.0) << "nothing past the scans delivered";
  scans = 5;
  EXPECT_THAT(Read(scans, out, 0), IsResult(ERROR_TIMEOUT));
  EXPECT_EQ(scans, 0u);
  Queue(Words(40, 8));
  WaitQueued();
  ASSERT_TRUE(WaitFor([&] {
    scans = 5;
    return Read(scans, out, 0) == 0;
  }));
  EXPECT_EQ(scans, 1u);
  EXPECT_DOUBLE_EQ(out[0], 32 * VoltsPerCount);
  EXPECT_EQ(EndQuiet(), 0u);
}

// Negative: all or nothing. Too few in time is 1460 with the data left in
// the ring; a request the ring can never hold is 24.
TEST_F(AdcRing, NegativeTimeOutIsAllOrNothing) {
  PlugQuiet();
  ASSERT_EQ(ADC_BulkContinuousRingStart(Slot, 8192, 0), 0u);
  Queue(Words(0, 48));
  WaitQueued();
  uint32_t scans = 4;
  std::vector<double> out;
  EXPECT_THAT(Read(scans, out, -0.05), IsResult(ERROR_TIMEOUT));
  EXPECT_EQ(scans, 0u);
  EXPECT_EQ(out[0], -1.0);
  scans = 3;
  EXPECT_EQ(Read(scans, out, -30), 0u);
  EXPECT_EQ(scans, 3u);
  EXPECT_DOUBLE_EQ(out[47], 47 * VoltsPerCount) << "the data stayed for this read";
  for (uint32_t tooMany : {257u, 0x10000000u}) {  // 0x10000000 x 16 words wraps 32 bits to 0
    scans = tooMany;
    std::vector<double> none(16);
    EXPECT_THAT(ADC_ReadData(Slot, block.data(), &scans, none.data(), -Inf),
                IsResult(ERROR_BAD_LENGTH));
  }
  // No deadline: returns when the scans come.
  auto reader = std::async(std::launch::async, [&] {
    uint32_t n = 2;
    std::vector<double> o(32);
    const uint32_t r = ADC_ReadData(Slot, block.data(), &n, o.data(), -Inf);
    return std::make_pair(r, o[31]);
  });
  Queue(Words(48, 32));
  const auto [r, last] = reader.get();
  EXPECT_EQ(r, 0u);
  EXPECT_DOUBLE_EQ(last, 79 * VoltsPerCount);
  EXPECT_EQ(EndQuiet(), 0u);
}

// Positive: as many as come by the deadline, at once when all are there.
TEST_F(AdcRing, PositiveTimeOutTakesWhatComesByTheDeadline) {
  PlugQuiet();
  ASSERT_EQ(ADC_BulkContinuousRingStart(Slot, 8192, 0), 0u);
  uint32_t scans = 2;
  std::vector<double> out;
  EXPECT_THAT(Read(scans, out, 0.02), IsResult(ERROR_TIMEOUT));
  EXPECT_EQ(scans, 0u);
  Queue(Words(0, 32));  // two scans, put in the ring together
  scans = 1;
  ASSERT_EQ(Read(scans, out, -30), 0u);
  scans = 3;
  EXPECT_EQ(Read(scans, out, 0.05), 0u);
  EXPECT_EQ(scans, 1u) << "the one there by the deadline";
  EXPECT_DOUBLE_EQ(out[15], 31 * VoltsPerCount);
  Queue(Words(32, 48));
  scans = 3;
  EXPECT_EQ(Read(scans, out, 3600), 0u) << "all there: no wait for the deadline";
  EXPECT_EQ(scans, 3u);
  EXPECT_DOUBLE_EQ(out[47], 79 * VoltsPerCount);
  EXPECT_EQ(EndQuiet(), 0u);
}

// A ring of 2048 words filled exactly is full, not empty; reads wrap
// around its end in order, from a different place each round.
TEST_F(AdcRing, FullRingAndWrapAround) {
  PlugQuiet();
  ASSERT_EQ(ADC_BulkContinuousRingStart(Slot, 4096, 0), 0u);  // 512-byte buffers
  std::vector<double> out;
  uint32_t next = 0;
  for (uint32_t round = 0; round < 5; ++round) {
    const uint32_t n = 2048 - 16 * 7 * round;
    Queue(Words(next, n));
    uint32_t scans = n / 16;
    ASSERT_EQ(Read(scans, out, -30), 0u) << "round " << round;
    ASSERT_EQ(scans, n / 16);
    for (uint32_t i = 0; i < n; ++i)
      ASSERT_DOUBLE_EQ(out[i], uint16_t(next + i) * VoltsPerCount) << "round " << round;
    next += n;
  }
  EXPECT_EQ(EndQuiet(), 0u);
}

// A stream that fails wakes the readers that wait for it. One without a
// deadline gets the failure; one with a deadline, however far, 1460 at once,
// as every later read that finds no whole scan. What came stays readable.
TEST_F(AdcRing, FailedStreamWakesWaitingReaders) {
  PlugQuiet();
  Fault f = FaultOn(RequestKind::BulkIn, Fault::Action::Fail, 31);
  f.nth = 2;
  board->InjectFault(f);
  ASSERT_EQ(ADC_BulkContinuousRingStart(Slot, 8192, 0), 0u);
  auto waiting = [&](double timeout) {
    return std::async(std::launch::async, [this, timeout] {
      uint32_t n = 10;  // all or nothing: more than will ever come
      std::vector<double> o(160);
      const uint32_t r = ADC_ReadData(Slot, block.data(), &n, o.data(), timeout);
      return std::make_pair(r, n);
    });
  };
  auto forever = waiting(-Inf);
  auto hour = waiting(-3600);
  Queue(Words(0, 24));  // one and a half scans, then the read that fails
  for (auto* reader : {&forever, &hour})
    ASSERT_EQ(reader->wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(forever.get(), std::make_pair(31u, 0u));
  EXPECT_EQ(hour.get(), std::make_pair(uint32_t(ERROR_TIMEOUT), 0u));
  uint32_t scans = 10;
  std::vector<double> out;
  EXPECT_EQ(Read(scans, out, 3600), 0u);
  EXPECT_EQ(scans, 1u);
  EXPECT_DOUBLE_EQ(out[15], 15 * VoltsPerCount);
  for (double timeout : {3600.0, 0.0, -3600.0}) {
    scans = 10;
    EXPECT_THAT(Read(scans, out, timeout), IsResult(ERROR_TIMEOUT)) << timeout;
    EXPECT_EQ(scans, 0u) << timeout;
  }
  uint32_t status = 0;
  EXPECT_EQ(EndQuiet(&status), 0u);
  EXPECT_EQ(status, 31u);
}

// A writer more than a ring ahead has overwritten the oldest scans: the
// reader passes over every scan it touched, whole, and goes on in order
// from the oldest whole scan left; the half scan at the end waits for its
// rest.
TEST_F(AdcRing, OverrunDropsWholeOldScansOnly) {
  PlugQuiet();
  ASSERT_EQ(ADC_BulkContinuousRingStart(Slot, 4096, 0), 0u);  // 2048 words
  Queue(Words(0, 4696));  // words 0-2647 overwritten: scan 165 (2640-2655) is torn
  WaitDelivered();
  uint32_t scans = 200;
  std::vector<double> out;
  ASSERT_EQ(Read(scans, out, 0), 0u);
  ASSERT_EQ(scans, 127u);
  const auto counts = Counts(out, 127);
  EXPECT_EQ(counts, Words(2656, 127 * 16));
  Queue(Words(4696, 8));
  scans = 1;
  ASSERT_EQ(Read(scans, out, -30), 0u);
  EXPECT_EQ(Counts(out, 1), Words(4688, 16));
  EXPECT_EQ(EndQuiet(), 0u);
}

// A reader a ring-full behind a board whose sixteen inputs count, while the
// stream keeps overwriting the ring, on a board as fast as read and on one
// that keeps time: every read takes the whole ring, every scan is whole
// (the counts of one pass, channel 0 first) and the scans of a read follow
// each other. The board that keeps time runs slowly enough that its own
// FIFO never overruns on a loaded machine (that would drop conversions
// before they reach the ring).
struct TOverrunCase {
  const char* name;
  kelsim::Pacing pacing;
  int reads;
};
void PrintTo(const TOverrunCase& c, std::ostream* os) { *os << c.name; }

class AdcRingOverrun : public AdcRing, public ::testing::WithParamInterface<TOverrunCase> {};

TEST_P(AdcRingOverrun, EveryChannelCountingGivesWholeScansInOrder) {
  PlugAdc(0x8040, AllCounting(), kelsim::Transport::CyUsb3, GetParam().pacing);
  SetBlock(block);
  const auto reads = std::make_shared<std::atomic<int64_t>>(0);
  board->OnBulkIn(0x86, [reads](uint32_t) { ++*reads; });
  // Buffers put in the ring: read from the board, less those waiting for
  // the buffer thread or in its hands. A read that begins while they are
  // counted may have been put in meanwhile: counting the reads before the
  // buffers gives at most the buffers put in, counting them after gives at
  // least as many.
  struct TDelivered {
    int64_t least;
    int64_t most;
  };
  auto delivered = [&] {
    const int64_t before = reads->load();
    int32_t blank = 0, accessing = 0, got = 0;
    EXPECT_EQ(ADC_BulkContinuousDebug(Slot, &blank, &accessing, &got), 0u);
    const int64_t after = reads->load();
    return TDelivered{before - accessing - got, after - accessing - got};
  };
  constexpr uint32_t RingScans = 2048;
  ASSERT_EQ(ADC_BulkContinuousRingStart(Slot, RingScans * 32, 1), 0u);  // 512-byte buffers
  std::vector<double> out(RingScans * 16);
  // A board that keeps time loses conversions of its own when the reads fall
  // behind it for longer than its FIFO lasts (a tenth of a second here, which
  // a loaded machine can take from the acquisition thread): a read whose
  // scans span such a gap proves nothing about the ring, and is not checked.
  for (int call = 0, checked = 0; checked < GetParam().reads; ++call) {
    ASSERT_LT(call, 5 * GetParam().reads) << "the board's FIFO overran at most reads";
    const uint64_t lost = kelsim::LostSamples(*board);
    const int64_t since = delivered().most;
    // Over a ring-full (128 buffers) put in since the last read.
    ASSERT_TRUE(WaitFor([&] { return delivered().least > since + 160; }));
    uint32_t scans = RingScans;
    const double timeout = call % 2 ? -30 : 0;
    ASSERT_EQ(ADC_ReadData(Slot, block.data(), &scans, out.data(), timeout), 0u) << call;
    ASSERT_EQ(scans, RingScans) << call;
    if (kelsim::LostSamples(*board) != lost) continue;
    ++checked;
    const auto counts = Counts(out, scans);
    ASSERT_EQ(counts[0] % 16, 0u) << "call " << call;
    const auto want = Words(counts[0], scans * 16);
    const auto torn = std::mismatch(counts.begin(), counts.end(), want.begin()).first;
    ASSERT_TRUE(torn == counts.end()) << "call " << call << ": word " << torn - counts.begin()
                                      << " is " << *torn << ", not " << want[torn - counts.begin()];
  }
  EXPECT_EQ(ADC_BulkContinuousEnd(Slot, nullptr), 0u);
}

INSTANTIATE_TEST_SUITE_P(Boards, AdcRingOverrun,
                         ::testing::Values(TOverrunCase{"AsFastAsRead", {}, 100},
                                           TOverrunCase{"RealTime", RealTime(1e5), 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// Scans leave the ring only for outputs that take them: a scan count the
// caller can read but not write, or too little room for the scans asked,
// is 1359 with every scan left for the next read.
TEST_F(AdcRing, OutputsThatCannotTakeTheScansLoseNone) {
  PlugQuiet();
  ASSERT_EQ(ADC_BulkContinuousRingStart(Slot, 8192, 0), 0u);
  Queue(Words(0, 32));
  WaitDelivered();
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  auto* readOnlyCount = reinterpret_cast<uint32_t*>(static_cast<char*>(pages) + page);
  *readOnlyCount = 2;
  ASSERT_EQ(mprotect(readOnlyCount, page, PROT_READ), 0);
  uint32_t count = 2;
  auto* room = static_cast<double*>(pages);
  auto* roomForOne = reinterpret_cast<double*>(readOnlyCount) - 16;
  struct Case {
    const char* what;
    uint32_t* scans;
    double* data;
  } cases[] = {{"read-only scan count", readOnlyCount, room},
               {"room for one scan of two", &count, roomForOne}};
  for (const Case& c : cases) {
    for (double timeout : {0.0, -30.0, 30.0}) {
      count = 2;
      EXPECT_THAT(ADC_ReadData(Slot, block.data(), c.scans, c.data, timeout),
                  IsResult(ERROR_INTERNAL_ERROR)) << c.what << " " << timeout;
    }
  }
  munmap(pages, 2 * page);
  uint32_t scans = 2;
  std::vector<double> out;
  ASSERT_EQ(Read(scans, out, 0), 0u);
  ASSERT_EQ(scans, 2u);
  EXPECT_EQ(Counts(out, 2), Words(0, 32));
  EXPECT_EQ(EndQuiet(), 0u);
}

// End wakes the reader before it lets the ring go: a reader that has taken
// one of the two scans it waits for returns with it. Afterwards there is no
// ring to read.
TEST_F(AdcRing, EndWakesAWaitingReader) {
  PlugQuiet();
  ASSERT_EQ(ADC_BulkContinuousRingStart(Slot, 8192, 0), 0u);
  Queue(Words(0, 16));
  std::vector<double> o(32, -1.0);
  auto reader = std::async(std::launch::async, [&] {
    uint32_t n = 2;
    const uint32_t r = ADC_ReadData(Slot, block.data(), &n, o.data(), Inf);
    return std::make_pair(r, n);
  });
  // The first scan is written out as soon as it is taken: the reader now
  // waits for the second.
  ASSERT_TRUE(WaitFor([&] { return std::atomic_ref<double>(o[15]).load() == 15 * VoltsPerCount; }));
  EXPECT_EQ(EndQuiet(), 0u);
  EXPECT_EQ(reader.get(), std::make_pair(0u, 1u));
  uint32_t scans = 1;
  std::vector<double> out;
  EXPECT_THAT(Read(scans, out, 0), IsResult(ERROR_NOT_SUPPORTED));
}

TEST_F(AdcRing, BadArgumentsAreRefused) {
  PlugQuiet(0x8045);  // 64 channels
  ASSERT_EQ(ADC_BulkContinuousRingStart(Slot, 8192, 0), 0u);
  std::vector<uint8_t> wide(21, 0);
  std::vector<double> out(64);
  uint32_t scans = 1;
  EXPECT_THAT(ADC_ReadData(Slot, wide.data(), &scans, out.data(),
                           std::numeric_limits<double>::quiet_NaN()),
              IsResult(ERROR_INVALID_PARAMETER));
  wide[18] = 0x00;
  wide[20] = 0x04;  // start channel 64 on a 64-channel board
  EXPECT_THAT(ADC_ReadData(Slot, wide.data(), &scans, out.data(), 0),
              IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(ADC_BulkContinuousRingStart(Slot, 8192, 0), 4u);
  EXPECT_EQ(EndQuiet(), 0u);
}

// Start channel 60 and end channel 3 of 64: a scan of 8 channels, 60-63
// then 0-3, each the mean of its two samples, each in its group's range.
TEST_F(AdcRing, WrappingScanWithOversamplingInVolts) {
  PlugQuiet(0x8045);
  std::vector<uint8_t> wide(21, 0);
  wide[18] = 0x3C;  // start 60 (low nibble C), end 3 (high nibble 0 ... 3)
  wide[20] = 0x03;  // start's high nibble 3, end's high nibble 0
  wide[19] = 1;     // two samples a channel
  wide[15] = 1;     // channels 60-63: ±10 V
  ASSERT_EQ(ADC_BulkContinuousRingStart(Slot, 8192, 0), 0u);
  std::vector<uint16_t> scan;
  for (uint32_t c = 0; c < 8; ++c) scan.insert(scan.end(), {uint16_t(32768 + 1000 * c), uint16_t(32768 + 1000 * c + 2)});
  Queue(scan);
  WaitQueued();
  uint32_t scans = 1;
  std::vector<double> out(8, -1);
  ASSERT_TRUE(WaitFor([&] {
    scans = 1;
    return ADC_ReadData(Slot, wide.data(), &scans, out.data(), 0) == 0;
  }));
  for (uint32_t c = 0; c < 8; ++c) {
    const double mean = 32768 + 1000 * c + 1;
    const double want = c < 4 ? (2 * mean / 65536 - 1) * 10 : mean * VoltsPerCount;
    EXPECT_DOUBLE_EQ(out[c], want) << "channel " << (60 + c) % 64;
  }
  EXPECT_EQ(EndQuiet(), 0u);
}

// The digital-stream board: three doubles a scan, AD0 and AD1 in volts and
// the 32-bit digital inputs.
TEST_F(AdcRing, DigitalStreamBoardScans) {
  PlugAdc(0x8180);
  board->OnControl(ReqAcquire, kelsim::Direction::Out,
                   [](const kelsim::SetupPacket&, auto) { return kelsim::Reply{}; });
  ASSERT_EQ(ADC_BulkContinuousRingStart(Slot, 8192, 0), 0u);
  std::vector<uint16_t> frames;
  for (uint16_t f = 0; f < 10; ++f) frames.insert(frames.end(), {32768, uint16_t(40000 + f), 0x0012, f});
  Queue(frames);
  WaitQueued();
  std::vector<uint8_t> ranges{1, 1};
  uint32_t scans = 10;
  std::vector<double> out(30, -1);
  ASSERT_TRUE(WaitFor([&] {
    scans = 10;
    return ADC_ReadData(Slot, ranges.data(), &scans, out.data(), 0) == 0;
  }));
  EXPECT_EQ(scans, 10u);
  for (int f = 0; f < 10; ++f) {
    EXPECT_DOUBLE_EQ(out[3 * f], 0.0);
    EXPECT_DOUBLE_EQ(out[3 * f + 1], (2 * (40000.0 + f) / 65536 - 1) * 10);
    EXPECT_DOUBLE_EQ(out[3 * f + 2], 0x12 * 65536.0 + f);
  }
  EXPECT_EQ(EndQuiet(), 0u);
}

TEST_F(AdcRing, FullStartRingSetsUpBlockCalibrationAndRing) {
  PlugAdc(0x8040, AllCounting());
  uint32_t size = 10;
  double hz = 1000;
  EXPECT_THAT(ADC_FullStartRing(Slot, block.data(), &size, ":NONE:", &hz, 8192, 0),
              IsResult(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, 20u);
  EXPECT_THAT(ADC_FullStartRing(Slot, nullptr, &size, ":NONE:", &hz, 8192, 0),
              IsResult(ERROR_INVALID_PARAMETER));
  block[17] = 0x01;  // paced by counter 0
  board->ClearLog();
  ASSERT_EQ(ADC_FullStartRing(Slot, block.data(), &size, ":NONE:", &hz, 8192, 0), 0u);
  EXPECT_EQ(hz, 1000.0);
  EXPECT_EQ(BlockWrites().front(), block);
  std::vector<double> out;
  uint32_t scans = 4;
  EXPECT_EQ(Read(scans, out, -30), 0u);
  EXPECT_EQ(ADC_BulkContinuousEnd(Slot, nullptr), 0u);
  EXPECT_EQ(AcquireRequests().front(), (AcquireRequest{0, 0, {7, 0, 0, 1}}));
}

// A set-up on a board whose ring runs is refused before it stops the running
// ring's pacing clock or rewrites its block: the ring goes on as it was.
TEST_F(AdcRing, FullStartRingOnARunningRingTouchesNothing) {
  PlugAdc(0x8040, AllCounting());
  uint32_t size = 20;
  double hz = 1000;
  block[17] = 0x01;  // paced by counter 0
  ASSERT_EQ(ADC_FullStartRing(Slot, block.data(), &size, ":NONE:", &hz, 8192, 0), 0u);
  board->ClearLog();
  std::vector<uint8_t> other = block;
  other[0] = 0x03;
  other[cbScanLimits] = 0x30;
  double otherHz = 50;
  EXPECT_THAT(ADC_FullStartRing(Slot, other.data(), &size, ":NONE:", &otherHz, 8192, 0),
              IsResult(ERROR_TOO_MANY_OPEN_FILES));
  for (const auto& e : board->Log())
    EXPECT_NE(e.setup.bmRequestType, 0x40) << "a request written to the running board: "
                                           << int(e.setup.bRequest);
  EXPECT_EQ(otherHz, 50.0);
  std::vector<double> out;
  uint32_t scans = 4;
  EXPECT_EQ(Read(scans, out, -30), 0u);
  EXPECT_EQ(ADC_BulkContinuousEnd(Slot, nullptr), 0u);
}

}  // namespace
}  // namespace kelbus_test
