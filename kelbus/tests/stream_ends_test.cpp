// The ends of the streams whose frames run on callers' threads: the digital
// stream, the analog output through it and the slow-wave output. A close
// from another thread stops the frame in progress and waits for it, so
// nothing of it plays in a stream opened after the close; two opens at once
// take the stream once.
#include <future>
#include <latch>
#include <thread>

#include "kelsim/dac_stream_board.h"
#include "kelsim/dio_board.h"
#include "result_code.h"
#include "sim_fixture.h"

namespace kelbus_test {
namespace {

using kelsim::RequestKind;
using kelsim::Transport;
using Words = std::vector<uint16_t>;
using namespace std::chrono_literals;

constexpr uint32_t Slot = 0;
constexpr uint16_t DIOStreamPID = 0x8008;
constexpr uint16_t DACThroughDIOPID = 0x800C;
constexpr uint16_t SlowWavePID = 0x8070;
constexpr uint8_t DIOWritePipe = 0x02;
constexpr uint8_t SlowWavePipe = 0x06;
// Words of the first stream have bit 15 clear, those of the second set.
constexpr uint16_t SecondStream = 0x8000;
// More than two transfers of the digital stream's 31,744 samples.
constexpr uint32_t LongFrame = 65536;
constexpr uint32_t ShortFrame = 100;

Words Marked(uint32_t n, uint16_t mark) {
  Words w(n);
  for (uint32_t i = 0; i < n; ++i) w[i] = static_cast<uint16_t>(mark | (i & 0x7FFF));
  return w;
}

// One kind of stream: its board, and its open, frame and close as a caller
// makes them; what the board played, as words.
struct StreamKind {
  const char* name;
  uint16_t pid;
  Transport transport;
  uint8_t pipe;
  uint32_t (*open)();
  uint32_t (*frame)(Words& words);
  uint32_t (*close)();
  Words (*played)(kelsim::UsbBoard& board);
};

void PrintTo(const StreamKind& k, std::ostream* os) { *os << k.name; }

uint32_t DIOOpen() { return DIO_StreamOpen(Slot, 0); }
uint32_t DIOFrame(Words& words) {
  uint32_t moved = 0;
  return DIO_StreamFrame(Slot, static_cast<uint32_t>(words.size()), words.data(), &moved);
}
uint32_t DIOClose() { return DIO_StreamClose(Slot); }
Words DIOPlayed(kelsim::UsbBoard& board) {
  const std::vector<uint8_t> b = board.Model<kelsim::DioModel>()->TakeStreamed();
  Words w(b.size() / 2);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
  return w;
}

// One output a point, so a frame's points are its words.
uint32_t DACOpen() {
  double hz = 1000;
  if (uint32_t r = DACOutputOpen(Slot, &hz)) return r;
  return DACOutputSetCount(Slot, 1);
}
uint32_t DACFrame(Words& words) {
  return DACOutputFrame(Slot, static_cast<uint32_t>(words.size()), words.data());
}
uint32_t DACClose() { return DACOutputClose(Slot, 0); }
Words SlowWavePlayed(kelsim::UsbBoard& board) {
  return board.Model<kelsim::DacStreamModel>()->TakeWords();
}

const StreamKind Kinds[] = {
    {"DigitalStream", DIOStreamPID, Transport::CyUsb3, DIOWritePipe, DIOOpen, DIOFrame, DIOClose,
     DIOPlayed},
    {"DigitalStreamWinUSB", DIOStreamPID, Transport::WinUsb, DIOWritePipe, DIOOpen, DIOFrame,
     DIOClose, DIOPlayed},
    {"AnalogOutputThroughTheDigitalStream", DACThroughDIOPID, Transport::CyUsb3, DIOWritePipe,
     DACOpen, DACFrame, DACClose, DIOPlayed},
    {"SlowWave", SlowWavePID, Transport::CyUsb3, SlowWavePipe, DACOpen, DACFrame, DACClose,
     SlowWavePlayed},
};

class StreamEnds : public SimBus, public ::testing::WithParamInterface<StreamKind> {
 protected:
  void SetUp() override {
    const StreamKind& k = GetParam();
    board = bus.Plug(Board(k.pid, k.transport));
    Rescan();
    ASSERT_EQ(SlotPID(Slot), k.pid);
  }
  BoardPtr board;
};

// Thread A's frame waits at a board that takes no data; thread B closes
// the stream, opens it again and plays its own words once the board takes
// data again. B's close returns only after A's transfer has ended, and A's
// frame fails; not one of A's words plays after B's first.
TEST_P(StreamEnds, ACloseStopsTheFrameInProgressAndWaitsForIt) {
  const StreamKind& k = GetParam();
  ASSERT_EQ(k.open(), 0u);
  k.played(*board);
  board->HoldOut(k.pipe, true);
  Words a = Marked(LongFrame, 0);
  auto frameA = std::async(std::launch::async, [&] { return k.frame(a); });
  ASSERT_TRUE(board->WaitBlockedWrites(k.pipe, 1, 30s));

  EXPECT_EQ(std::async(std::launch::async, k.close).get(), 0u);
  EXPECT_FALSE(board->WaitBlockedWrites(k.pipe, 1, 0ms))
      << "the close returned while the frame's transfer still waited";
  board->HoldOut(k.pipe, false);
  EXPECT_THAT(frameA.get(), IsResult(ERROR_OPERATION_ABORTED));

  ASSERT_EQ(k.open(), 0u);
  Words b = Marked(ShortFrame, SecondStream);
  ASSERT_EQ(k.frame(b), 0u);
  ASSERT_EQ(k.close(), 0u);
  const Words played = k.played(*board);
  const auto first = std::find(played.begin(), played.end(), b.front());
  ASSERT_NE(first, played.end()) << "the second stream played";
  EXPECT_EQ(Words(first, played.end()), b) << "only the second stream's words after its first";
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamEnds, ::testing::ValuesIn(Kinds),
                         [](const auto& info) { return std::string(info.param.name); });

// Two threads open one stream at the same moment, round after round: one
// open takes it, the other is refused with 4.
struct OpenRace {
  const char* name;
  uint16_t pid;
  uint32_t (*first)();
  uint32_t (*firstClose)();
  uint32_t (*second)();
  uint32_t (*secondClose)();
};

void PrintTo(const OpenRace& r, std::ostream* os) { *os << r.name; }

class StreamOpens : public SimBus, public ::testing::WithParamInterface<OpenRace> {};

TEST_P(StreamOpens, TwoOpensAtOnceTakeTheStreamOnce) {
  const OpenRace& race = GetParam();
  Plug(race.pid);
  Rescan();
  ASSERT_EQ(SlotPID(Slot), race.pid);
  constexpr int Rounds = 100;
  for (int round = 0; round < Rounds; ++round) {
    std::latch go(2);
    auto open = [&go](uint32_t (*call)()) {
      go.arrive_and_wait();
      return call();
    };
    auto first = std::async(std::launch::async, open, race.first);
    auto second = std::async(std::launch::async, open, race.second);
    const uint32_t a = first.get();
    const uint32_t b = second.get();
    ASSERT_TRUE((a == 0 && b == ERROR_TOO_MANY_OPEN_FILES) ||
                (b == 0 && a == ERROR_TOO_MANY_OPEN_FILES))
        << "round " << round << ": " << a << " and " << b;
    ASSERT_EQ(a == 0 ? race.firstClose() : race.secondClose(), 0u) << "round " << round;
  }
}

uint32_t DACOpenOnly() {
  double hz = 1000;
  return DACOutputOpen(Slot, &hz);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, StreamOpens,
    ::testing::Values(
        OpenRace{"TwoDigitalStreams", DIOStreamPID, DIOOpen, DIOClose, DIOOpen, DIOClose},
        OpenRace{"DigitalStreamAndAnalogOutput", DACThroughDIOPID, DIOOpen, DIOClose, DACOpenOnly,
                 DACClose}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelbus_test
