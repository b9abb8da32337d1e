// Boards that keep time on their streams, driven on the wire: the digital
// stream's input made and its output played at the stream clocks (or a set
// rate), and the analog-output FIFO played at its divisor's rate, each
// through a bounded FIFO that makes a transfer wait up to its time-out.
// What the output streams keep of what they played stays bounded, timed or
// not.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "kelsim/dac_stream_board.h"
#include "kelsim/dio_board.h"
#include "sim_fixture.h"

namespace {

using namespace simtest;
using kelsim::Pacing;
using kelsim::testing::WaitFor;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint8_t VendorOut = 0x40;
constexpr uint8_t ReqDioOpenWrite = 0xBB;
constexpr uint8_t ReqDioOpenRead = 0xBC;
constexpr uint8_t ReqDioClocks = 0xBD;
constexpr uint8_t DioWritePipe = 0x02;
constexpr uint8_t DioReadPipe = 0x86;
constexpr uint8_t WriteClockOff = 1;
constexpr uint8_t ReadClockOff = 2;
constexpr size_t DioFifoBytes = 32768;
constexpr size_t Packet = 512;
constexpr uint8_t ReqFifoControl = 0xB0;
constexpr uint8_t ReqFifoArm = 0xB1;
constexpr uint8_t ReqFifoDivisor = 0xB2;
constexpr uint16_t FifoPrepare = 0x80;
constexpr uint16_t FifoStart = 1;
constexpr uint8_t DacPipe = 0x02;
constexpr size_t DacFifoBytes = 0x40000;

Pacing Fixed(double hz) { return {Pacing::Kind::Fixed, hz}; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Bytes `from` on of the count a reading stream makes: 16-bit samples
// counting from 0 at its open, low byte first.
Bytes CountBytes(uint64_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i, ++from)
    b[i] = static_cast<uint8_t>(from % 2 == 0 ? from / 2 : (from / 2) >> 8);
  return b;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
  return b;
}

Bytes Prefix(const Bytes& b, size_t n) { return {b.begin(), b.begin() + std::ptrdiff_t(n)}; }

class kelsimPaced : public BusTest {
 protected:
  void PlugBoard(uint16_t pid, Pacing pacing) {
    kelsim::BoardConfig c;
    c.pid = pid;
    c.pacing = pacing;
    board = bus().Plug(c);
    handle = std::make_unique<Handle>(OpenPath(board->Path()));
  }

  HANDLE h() const { return handle->get(); }

  void Send(uint8_t request, uint16_t value = 0, uint16_t index = 0, Bytes data = {}) {
    ASSERT_TRUE(CyControl(h(), VendorOut, request, value, index, std::move(data)).ok);
  }

  // The clock block: flags, then the write and the read oscillator words,
  // each as the board takes it (high byte first).
  void SetDioClocks(uint8_t flags, uint16_t writeWord, uint16_t readWord) {
    Send(ReqDioClocks, 0, 0,
         {flags, uint8_t(writeWord >> 8), uint8_t(writeWord), uint8_t(readWord >> 8),
          uint8_t(readWord)});
  }

  // What the board has played of its digital stream, gathered.
  const Bytes& DioPlayed() {
    const Bytes more = board->Model<kelsim::DioModel>()->TakeStreamed();
    dioPlayed.insert(dioPlayed.end(), more.begin(), more.end());
    return dioPlayed;
  }

  std::shared_ptr<kelsim::UsbBoard> board;
  std::unique_ptr<Handle> handle;
  Bytes dioPlayed;
};

// At 2000 samples a second a read waits until the board has made all it
// asks for; one that asks for more than its time-out brings ends with the
// whole packets made by then, and the next read goes on from there.
TEST_F(kelsimPaced, DigitalStreamReadWaitsForItsSamplesAndTimesOutWithThePacketsMade) {
  PlugBoard(0x8008, Fixed(2000));
  SetDioClocks(WriteClockOff, 0, 0);
  const auto open = Clock::now();
  Send(ReqDioOpenRead);

  Result first = CyBulk(h(), DioReadPipe, Bytes(400));
  ASSERT_TRUE(first.ok);
  EXPECT_GE(Seconds(Clock::now() - open), 200 / 2000.0);
  EXPECT_EQ(first.data, CountBytes(0, 400));

  const auto asked = Clock::now();
  Result late = CyBulk(h(), DioReadPipe, Bytes(8192), 1);
  const double waited = Seconds(Clock::now() - asked);
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.error, ERROR_SEM_TIMEOUT);
  EXPECT_GE(waited, 1.0);
  EXPECT_EQ(late.returned % Packet, 0u);
  // A second's samples at least, and no more than were made.
  EXPECT_GE(late.returned, 4000 / Packet * Packet);
  EXPECT_LE(late.returned, 2 * 2000 * Seconds(Clock::now() - open) - 400);
  EXPECT_EQ(Prefix(late.data, late.returned), CountBytes(400, late.returned));

  Result next = CyBulk(h(), DioReadPipe, Bytes(6));
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(next.data, CountBytes(400 + late.returned, 6));
}

// The digital-stream analog board at 2000 frames a second: a read that
// asks for more than its time-out brings ends with the whole packets of
// frames made by then, and the next read's frames follow on.
TEST_F(kelsimPaced, AnalogFramesTimeOutWithThePacketsMade) {
  kelsim::BoardConfig c;
  c.pid = 0x8180;
  c.pacing = Fixed(2000);
  c.channels[0] = {kelsim::SignalSource::Kind::Count};
  board = bus().Plug(c);
  handle = std::make_unique<Handle>(OpenPath(board->Path()));
  const auto start = Clock::now();
  Send(ReqDioOpenRead, 3);  // the frame start
  Result late = CyBulk(h(), DioReadPipe, Bytes(65536), 1);
  EXPECT_EQ(late.error, ERROR_SEM_TIMEOUT);
  EXPECT_EQ(late.returned % Packet, 0u);
  EXPECT_GE(late.returned + Packet, 8 * 2000.0);
  EXPECT_LE(late.returned, 8 * 2000 * Seconds(Clock::now() - start));
  Result next = CyBulk(h(), DioReadPipe, Bytes(16));
  ASSERT_TRUE(next.ok);
  late.data.resize(late.returned);
  late.data.insert(late.data.end(), next.data.begin(), next.data.end());
  for (size_t f = 0; f < late.data.size() / 8; ++f)
    ASSERT_EQ(late.data[8 * f] | late.data[8 * f + 1] << 8, f) << "frame " << f;
}

struct ReadClockCase {
  const char* what;
  uint8_t flags;
  uint16_t word;
  double hz;  // what the board makes of it
};

void PrintTo(const ReadClockCase& c, std::ostream* os) { *os << c.what; }

class kelsimPacedReadClock : public kelsimPaced,
                             public ::testing::WithParamInterface<ReadClockCase> {};

// rate=clock: the read clock's oscillator word decoded, 2078 Hz × 2^octave
// / (2 - DAC / 1024); a clock flagged off makes nothing. What a read that
// runs out of time brings lies between the samples of its time-out and
// those made since the open.
TEST_P(kelsimPacedReadClock, ReadsBringWhatTheClockMakes) {
  const ReadClockCase& c = GetParam();
  PlugBoard(0x800C, {Pacing::Kind::Clock});
  SetDioClocks(c.flags | WriteClockOff, 0x1000, c.word);
  const auto open = Clock::now();
  Send(ReqDioOpenRead);
  Result got = CyBulk(h(), DioReadPipe, Bytes(65536), 1);
  const double since = Seconds(Clock::now() - open);
  EXPECT_EQ(got.error, ERROR_SEM_TIMEOUT);
  EXPECT_GE(got.returned + Packet, 2 * c.hz * 1.0);
  EXPECT_LE(got.returned, 2 * c.hz * since);
  EXPECT_EQ(Prefix(got.data, got.returned), CountBytes(0, got.returned));
}

INSTANTIATE_TEST_SUITE_P(
    Words, kelsimPacedReadClock,
    ::testing::Values(ReadClockCase{"octave1", 0, 0x1000, 2078.0},
                      ReadClockCase{"octave2_dac512", 0, 0x2800, 2078.0 * 4 / 1.5},
                      ReadClockCase{"octave3_dac256", 0, 0x3400, 2078.0 * 8 / 1.75},
                      ReadClockCase{"off", ReadClockOff, 0x2800, 0}),
    [](const auto& info) { return std::string(info.param.what); });

struct ExtremeRateCase {
  const char* what;
  double hz;
  size_t bytes;
  bool ok;  // the read gets all it asks for within its time-out
};

void PrintTo(const ExtremeRateCase& c, std::ostream* os) { *os << c.what; }

class kelsimPacedExtremeRate : public kelsimPaced,
                               public ::testing::WithParamInterface<ExtremeRateCase> {};

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// At the ends of the rates a board keeps, a read sleeps while it waits: at
// the slowest, the wait for 32 MiB lies far past what a clock's duration
// holds and still comes due no sooner than it should; at the fastest, the
// samples come at once, in order. The read thread's own processor time shows a spin,
// however busy the machine.
TEST_P(kelsimPacedExtremeRate, AReadWaitsAsleep) {
  const ExtremeRateCase& c = GetParam();
  PlugBoard(0x8008, Fixed(c.hz));
  SetDioClocks(WriteClockOff, 0, 0);
  Send(ReqDioOpenRead);
  Bytes buffer(c.bytes);
  const double before = ThreadCpuSeconds();
  Result got = CyBulk(h(), DioReadPipe, std::move(buffer), 2);
  const double used = ThreadCpuSeconds() - before;
  EXPECT_LT(used, 0.5);
  EXPECT_EQ(got.ok, c.ok) << got.error;
  if (c.ok) {
    // What the FIFO could not hold before the read is lost; the rest runs on.
    const uint64_t first = got.data[0] | got.data[1] << 8;
    EXPECT_EQ(got.data, CountBytes(2 * first, c.bytes));
  } else {
    EXPECT_EQ(got.error, ERROR_SEM_TIMEOUT);
    EXPECT_EQ(got.returned, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, kelsimPacedExtremeRate,
    ::testing::Values(ExtremeRateCase{"slowest", 0.001, size_t{32} << 20, false},
                      ExtremeRateCase{"fastest", 1e8, size_t{4} << 20, true}),
    [](const auto& info) { return std::string(info.param.what); });

// A reader that falls behind by more than the FIFO finds the newest samples
// only: the count jumps by what was lost and runs on from there. The board
// counts from some time within the open request, and the samples are 16
// bits, so what the first one read must be is known only up to the time the
// open and the read took, modulo 65,536.
TEST_F(kelsimPaced, DigitalStreamFifoOverrunDropsTheOldestSamples) {
  constexpr double Hz = 40000;
  constexpr uint64_t FifoSamples = DioFifoBytes / 2;
  PlugBoard(0x8008, Fixed(Hz));
  SetDioClocks(WriteClockOff, 0, 0);
  const auto openSent = Clock::now();
  Send(ReqDioOpenRead);
  const auto opened = Clock::now();
  // A second's samples are more than the FIFO holds.
  WaitFor([&] { return Clock::now() - opened > 1s; });
  const auto readSent = Clock::now();
  Result got = CyBulk(h(), DioReadPipe, Bytes(DioFifoBytes));
  const auto read = Clock::now();
  ASSERT_TRUE(got.ok);
  const uint64_t first = got.data[0] | got.data[1] << 8;
  const auto fewest = uint64_t(Hz * Seconds(readSent - opened)) - FifoSamples;
  const auto most = uint64_t(Hz * Seconds(read - openSent)) + 1 - FifoSamples;
  ASSERT_GE(fewest, uint64_t(Hz) - FifoSamples);
  EXPECT_LE((first - fewest) % 65536, most - fewest)
      << "first " << first << ", made between " << fewest << " and " << most;
  EXPECT_EQ(got.data, CountBytes(2 * first, DioFifoBytes));
}

// The output plays at the write clock: a write larger than the FIFO waits
// for room, and every byte reaches the output in order, never faster than
// the clock.
TEST_F(kelsimPaced, DigitalStreamWritePlaysAtItsClock) {
  PlugBoard(0x8008, Fixed(20000));
  SetDioClocks(ReadClockOff, 0, 0);
  Send(ReqDioOpenWrite);
  const Bytes sent = Pattern(3 * DioFifoBytes / 2, 1);
  const auto start = Clock::now();
  Result wrote = CyBulk(h(), DioWritePipe, sent);
  ASSERT_TRUE(wrote.ok);
  EXPECT_EQ(wrote.returned, sent.size());
  // It waited for half a FIFO to play.
  EXPECT_GE(Seconds(Clock::now() - start), DioFifoBytes / 2 / 2 / 20000.0);
  WaitFor([&] {
    const size_t bytes = DioPlayed().size();  // before the time it is held to
    EXPECT_LE(bytes, 2 * (20000 * Seconds(Clock::now() - start) + 1));
    return bytes == sent.size();
  });
  EXPECT_EQ(dioPlayed, sent);
}

// With its write clock off the board plays nothing: a write fills the FIFO
// and times out with what it took; once the clock runs, exactly that plays.
TEST_F(kelsimPaced, DigitalStreamWriteToAStandingClockTimesOutWithTheFifoFull) {
  PlugBoard(0x800C, {Pacing::Kind::Clock});
  SetDioClocks(WriteClockOff | ReadClockOff, 0, 0);
  Send(ReqDioOpenWrite);
  const Bytes sent = Pattern(DioFifoBytes + 1000, 2);
  Result wrote = CyBulk(h(), DioWritePipe, sent, 1);
  EXPECT_FALSE(wrote.ok);
  EXPECT_EQ(wrote.error, ERROR_SEM_TIMEOUT);
  EXPECT_EQ(wrote.returned, DioFifoBytes);
  EXPECT_TRUE(DioPlayed().empty());
  SetDioClocks(ReadClockOff, 0x6000, 0);  // 2078 × 32 Hz
  WaitFor([&] { return DioPlayed().size() == DioFifoBytes; });
  EXPECT_EQ(dioPlayed, Prefix(sent, DioFifoBytes));
}

class kelsimPacedDac : public kelsimPaced {
 protected:
  // Prepared, armed, and the divisor of 12 MHz set.
  void Arm(uint16_t divisor) {
    Send(ReqFifoControl, FifoPrepare);
    Send(ReqFifoArm);
    Send(ReqFifoDivisor, 0, divisor);
  }

  const std::vector<uint16_t>& Played() {
    const auto more = board->Model<kelsim::DacStreamModel>()->TakeWords();
    played.insert(played.end(), more.begin(), more.end());
    return played;
  }

  std::vector<uint16_t> played;
};

std::vector<uint16_t> Words(const Bytes& b) {
  std::vector<uint16_t> w(b.size() / 2);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
  return w;
}

// rate=clock: the FIFO holds 128 Ki words and plays nothing before its
// start; a write it has no room for waits, and times out with nothing
// taken. Started, it plays one word a tick of 12 MHz / divisor: every word
// in order, never faster, and a write waiting for room goes in as it plays.
TEST_F(kelsimPacedDac, FifoPlaysAtItsDivisorFromItsStart) {
  PlugBoard(0x4001, {Pacing::Kind::Clock});
  constexpr double Hz = 12e6 / 60;
  Arm(60);
  Bytes sent = Pattern(DacFifoBytes, 3);
  for (size_t i = 1; i < sent.size(); i += 2) sent[i] &= 0x0F;  // no end of stream
  ASSERT_TRUE(CyBulk(h(), DacPipe, sent).ok);
  Result full = CyBulk(h(), DacPipe, Bytes(2), 1);
  EXPECT_EQ(full.error, ERROR_SEM_TIMEOUT);
  EXPECT_EQ(full.returned, 0u);
  EXPECT_TRUE(Played().empty());

  const auto start = Clock::now();
  Send(ReqFifoControl, FifoStart);
  Bytes more = Pattern(65536, 4);
  for (size_t i = 1; i < more.size(); i += 2) more[i] &= 0x0F;
  Result waited = CyBulk(h(), DacPipe, more);
  ASSERT_TRUE(waited.ok);
  EXPECT_EQ(waited.returned, more.size());
  EXPECT_GE(Seconds(Clock::now() - start), more.size() / 2 / Hz);
  sent.insert(sent.end(), more.begin(), more.end());
  const std::vector<uint16_t> want = Words(sent);
  WaitFor([&] {
    const size_t words = Played().size();  // before the time it is held to
    EXPECT_LE(words, Hz * Seconds(Clock::now() - start) + 1);
    return words == want.size();
  });
  EXPECT_EQ(played, want);
}

struct FullFifoCase {
  const char* what;
  uint16_t pid;
  size_t fifoBytes;
  double hz;
};

void PrintTo(const FullFifoCase& c, std::ostream* os) { *os << c.what; }

class kelsimPacedFullFifo : public kelsimPacedDac,
                            public ::testing::WithParamInterface<FullFifoCase> {};

// A write that fills the FIFO waits for a share of it to play before it is
// offered more, neither at once nor at each word: four FIFOs written at a
// million words a second, or at the fastest rate, are offered to the board
// no more than once a sixteenth of the FIFO, and every word plays in order.
TEST_P(kelsimPacedFullFifo, AWriteWaitsForAShareOfTheFifo) {
  const FullFifoCase& c = GetParam();
  const bool dac = c.pid == 0x4001;
  PlugBoard(c.pid, Fixed(c.hz));
  if (dac) {
    Arm(60);
    Send(ReqFifoControl, FifoStart);
  } else {
    SetDioClocks(ReadClockOff, 0, 0);
    Send(ReqDioOpenWrite);
  }
  Bytes sent = Pattern(4 * c.fifoBytes, 5);
  for (size_t i = 1; i < sent.size(); i += 2) sent[i] &= 0x0F;  // no end of stream
  Result wrote = CyBulk(h(), dac ? DacPipe : DioWritePipe, sent);
  ASSERT_TRUE(wrote.ok);
  const uint64_t takes = board->OutTakes(dac ? DacPipe : DioWritePipe);
  EXPECT_GE(takes, 2u) << "the first filled the FIFO";
  EXPECT_LE(takes, 3 * 16 + 3u);
  if (dac) {
    WaitFor([&] { return Played().size() == sent.size() / 2; });
    EXPECT_EQ(played, Words(sent));
  } else {
    WaitFor([&] { return DioPlayed().size() == sent.size(); });
    EXPECT_EQ(dioPlayed, sent);
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, kelsimPacedFullFifo,
                         ::testing::Values(FullFifoCase{"AnalogFifo", 0x4001, DacFifoBytes, 1e6},
                                           FullFifoCase{"DigitalStream", 0x8008, DioFifoBytes, 1e6},
                                           FullFifoCase{"AnalogFifoFastest", 0x4001, DacFifoBytes, 1e8},
                                           FullFifoCase{"DigitalStreamFastest", 0x8008, DioFifoBytes, 1e8}),
                         [](const auto& info) { return std::string(info.param.what); });

// Streamed to for longer than it keeps, a board keeps the most recent bytes
// it played, in order, and the words they pair into whole, although
// transfers end inside words.
class kelsimPlayedBound : public kelsimPaced, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(kelsimPlayedBound, KeepsTheMostRecentBytesItPlayed) {
  const bool dac = GetParam() == 0x4001;
  PlugBoard(GetParam(), {});
  if (dac) {
    Send(ReqFifoControl, FifoPrepare);
    Send(ReqFifoArm);
  } else {
    SetDioClocks(ReadClockOff, 0, 0);
    Send(ReqDioOpenWrite);
  }
  constexpr size_t Limit = kelsim::UsbBoard::PlayedLimit;
  constexpr size_t Chunk = (size_t{1} << 20) + 1;
  Bytes sent;
  while (sent.size() <= 2 * Limit + Chunk) {
    Bytes chunk = Pattern(Chunk, uint8_t(sent.size()));
    // A word's high byte never marks the end of the analog-output stream.
    for (size_t i = sent.size() % 2 == 0 ? 1 : 0; i < chunk.size(); i += 2) chunk[i] &= 0x0F;
    ASSERT_TRUE(CyBulk(h(), dac ? DacPipe : DioWritePipe, chunk).ok);
    sent.insert(sent.end(), chunk.begin(), chunk.end());
  }
  if (dac) {
    const std::vector<uint16_t> kept = board->Model<kelsim::DacStreamModel>()->TakeWords();
    ASSERT_GE(2 * kept.size(), Limit);
    ASSERT_LE(2 * kept.size(), 2 * Limit);
    const std::vector<uint16_t> words = Words(sent);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), words.end() - std::ptrdiff_t(kept.size())));
  } else {
    const Bytes kept = DioPlayed();
    ASSERT_GE(kept.size(), Limit);
    ASSERT_LE(kept.size(), 2 * Limit);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), sent.end() - std::ptrdiff_t(kept.size())));
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, kelsimPlayedBound, ::testing::Values(0x4001, 0x8008),
                         [](const auto& info) { return info.param == 0x4001 ? "AnalogFifo" : "DigitalStream"; });

}  // namespace
