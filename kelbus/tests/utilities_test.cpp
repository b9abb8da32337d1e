// Device utilities: FIFO clears and stream status, the stream block size,
// the pipe abort, the sync generator, debounce, the range-limit record,
// digital snapshots, the combined write, and the export names of the
// counter, storage and utility families.
#include <dlfcn.h>

#include <array>
#include <cmath>
#include <future>
#include <limits>

#include "kelsim/dac_board.h"
#include "kelsim/dio_board.h"
#include "kelsim/storage_board.h"
#include "kelsim/utility_board.h"
#include "kelvbcall.h"
#include "result_code.h"
#include "sim_fixture.h"

namespace kelbus_test {
namespace {

using kelsim::Fault;
using kelsim::RequestKind;
using kelsim::SetupPacket;
using kelsim::Transport;
using kelsim::testing::WaitFor;
using namespace std::chrono_literals;

constexpr uint16_t AdcBoard = 0x8040;     // bulk analog input, FIFO
constexpr uint16_t StreamBoard = 0x8008;  // digital stream, FIFO
constexpr uint16_t SyncBoard = 0x8001;    // custom clocks, debounce, 4 digital bytes
constexpr uint16_t PlainBoard = 0x8002;   // 6 digital bytes and nothing else here
// What a call answers on a board that lacks the feature it drives, as checked throughout.
constexpr uint32_t NoFeature = ERROR_INVALID_ACCESS_TO_LOCATION;

class Utilities : public SimBus {
 protected:
  BoardPtr board;

  // The only board, in slot 0.
  BoardPtr PlugOne(uint16_t pid, Transport transport = Transport::CyUsb3) {
    // Resetting the machine first makes each call plug a fresh board, so loops can switch boards;
    // the log is cleared after the scan so Sent() shows only the test's own requests.
    kelsim::ResetMachine();
    board = Plug(pid, transport);
    Rescan();
    EXPECT_EQ(SlotPID(0), pid);
    board->ClearLog();
    return board;
  }

  // Setup packets of the control requests the current board received.
  std::vector<SetupPacket> Sent() const { return ControlSetups(board); }
};

TEST_F(Utilities, OfflineCallsAreNotSupportedWhateverTheIndex) {
  PlugOne(PlainBoard);
  uint8_t value = 0;
  // KELBUS_DI_ONLY is tried alongside valid and out-of-range indexes: the answer never depends on
  // the index, and no request is sent.
  for (uint32_t index : {0u, 5u, 40u, KELBUS_DI_ONLY}) {
    EXPECT_EQ(Kelbus_OfflineWrite1(index, 3, 1), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(Kelbus_OfflineRead1(index, 3, &value), ERROR_NOT_SUPPORTED);
  }
  EXPECT_TRUE(board->Log().empty());
}

// ---- FIFO and stream status ----------------------------------------------------

TEST_F(Utilities, ClearFIFOSendsTheMethodsRequest) {
  PlugOne(AdcBoard);
  auto fifo = board->Model<kelsim::FifoModel>();
  const std::vector<uint8_t> queued(10, 7);
  // Methods 0, 1, 5 and 86 each map to one clear request code; 2 and 0x100 are refused with no
  // request.
  struct Case {
    uint32_t method;
    uint32_t code;
    std::vector<uint8_t> clears;
  } cases[] = {{0, 0, {0x35}}, {1, 0, {0x34}}, {5, 0, {0x38}}, {86, 0, {0x36}},
               {2, ERROR_INVALID_PARAMETER, {}}, {0x100, ERROR_INVALID_PARAMETER, {}}};
  for (const Case& c : cases) {
    board->ClearLog();
    // 10 bytes are queued before each case so that a clear which works is seen draining the pipe.
    board->PushIn(0x86, queued);
    // Only the clears recorded by this call are compared, since the FIFO model keeps them across
    // cases.
    const auto before = fifo->Clears().size();
    EXPECT_THAT(Kelbus_ClearFIFO(0, c.method), IsResult(c.code)) << c.method;
    const auto clears = fifo->Clears();
    EXPECT_EQ(std::vector<uint8_t>(clears.begin() + before, clears.end()), c.clears) << c.method;
    if (!c.clears.empty()) {
      // The clear is a single vendor OUT request with no data, its request code being the clear
      // code.
      EXPECT_EQ(Sent(), (std::vector<SetupPacket>{{0x40, c.clears[0], 0, 0, 0}}));
      EXPECT_EQ(board->InQueued(0x86), 0u);
    } else {
      EXPECT_TRUE(Sent().empty());
    }
    // Empties the pipe after refused methods, which leave the 10 bytes behind.
    board->DiscardIn(0x86);
  }
}

TEST_F(Utilities, StreamStatusIsTheBoardsWord) {
  PlugOne(StreamBoard);
  board->PushIn(0x86, std::vector<uint8_t>(300, 1));
  uint32_t status = 0;
  ASSERT_EQ(Kelbus_GetStreamStatus(0, &status), 0u);
  // The word is the count of bytes waiting on the IN pipe: 300 queued gives 300.
  EXPECT_EQ(status, 300u);
  EXPECT_EQ(Sent(), (std::vector<SetupPacket>{{0xC0, 0xB4, 0, 0, 4}}));
  // The 0xB4 answer is cut to 3 bytes.
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 3, 0xB4));
  status = 5;
  EXPECT_THAT(Kelbus_GetStreamStatus(0, &status), IsResult(ERROR_HANDLE_EOF));
  EXPECT_EQ(status, 5u) << "a status made of three bytes is not stored";
}

TEST_F(Utilities, FIFOCallsNeedTheFIFO) {
  PlugOne(PlainBoard);
  uint32_t status = 0;
  // Each FIFO call is refused before any request reaches a board without a FIFO.
  EXPECT_EQ(Kelbus_ClearFIFO(0, 0), NoFeature);
  EXPECT_EQ(Kelbus_GetStreamStatus(0, &status), NoFeature);
  EXPECT_EQ(Kelbus_SetStreamingBlockSize(0, 512), NoFeature);
  EXPECT_TRUE(board->Log().empty());
}

// ---- Stream block size ---------------------------------------------------------

// The one-shot acquisition reads in pieces of the block size, at least 1 MB:
// a block size above that shows in its first read.
TEST_F(Utilities, BlockSizeRoundsToWholePacketsOnAnalogBoards) {
  struct Case {
    uint32_t size;
    uint32_t code;
    uint32_t firstRead;
  } cases[] = {{0x100001, 0, 0x100200},
               {0x1F00000, 0, 0x100400},
               {0x1F00001, ERROR_INVALID_PARAMETER, 0x100000},
               {0, ERROR_INVALID_PARAMETER, 0x100000}};
  // 0x100001 rounds up to the next multiple of 0x200, 0x100200; 0x1F00000 is accepted, but the
  // first read is held to the 0x100400-byte acquisition; 0x1F00001 and 0 are refused, and the 1 MB
  // default of 0x100000 stays.
  for (const Case& c : cases) {
    // A fresh board per case, so a refused size cannot inherit the previous case's value.
    PlugOne(AdcBoard);
    EXPECT_THAT(Kelbus_SetStreamingBlockSize(0, c.size), IsResult(c.code)) << c.size;
    std::vector<uint8_t> samples(0x100400);
    ASSERT_EQ(ADC_BulkAcquire(0, uint32_t(samples.size()), samples.data()), 0u);
    uint32_t left = 1;
    // The acquisition runs on its own thread; the read log is complete only once the poll reports
    // no bytes left.
    WaitFor([&] { return ADC_BulkPoll(0, &left) == 0 && left == 0; });
    const auto reads = Requests(board, RequestKind::BulkIn);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0].requested, c.firstRead) << c.size;
  }
}

// On the digital-stream boards the size counts samples, in whole blocks of
// 256: a frame moves in transfers of that many samples.
TEST_F(Utilities, BlockSizeOnDigitalStreamBoards) {
  struct Case {
    uint32_t size;
    uint32_t code;
    std::vector<uint32_t> transfers;  // bytes, of a 600-sample frame
  } cases[] = {{1, 0, {512, 512, 176}},
               {257, 0, {1024, 176}},
               {512, 0, {1024, 176}},
               {0x1F00000, 0, {1200}},
               {0x1F00001, ERROR_INVALID_PARAMETER, {1200}},
               {0, ERROR_INVALID_PARAMETER, {1200}}};
  // Size 1 rounds up to one block of 256 samples, 512 bytes, so 1200 bytes go as 512, 512 and 176;
  // 257 and 512 both make two blocks of 1024 bytes; 0x1F00000 covers the frame in one transfer,
  // and so does the default kept after a refusal.
  for (const Case& c : cases) {
    PlugOne(StreamBoard);
    EXPECT_THAT(Kelbus_SetStreamingBlockSize(0, c.size), IsResult(c.code)) << c.size;
    EXPECT_TRUE(board->Log().empty()) << "nothing goes to the board";
    ASSERT_EQ(DIO_StreamOpen(0, 0), 0u);
    std::vector<uint16_t> frame(600);
    uint32_t moved = 0;
    ASSERT_EQ(DIO_StreamFrame(0, uint32_t(frame.size()), frame.data(), &moved), 0u);
    // 600 16-bit samples are 1200 bytes, however they are split.
    EXPECT_EQ(moved, 1200u);
    std::vector<uint32_t> sizes;
    for (const auto& e : Requests(board, RequestKind::BulkOut))
      sizes.push_back(uint32_t(e.outData.size()));
    EXPECT_EQ(sizes, c.transfers) << c.size;
    EXPECT_EQ(DIO_StreamClose(0), 0u);
  }
}

// ---- Pipe abort ----------------------------------------------------------------

TEST_F(Utilities, AbortPipeEndsABlockedReadWith995) {
  PlugOne(PlainBoard);
  std::array<uint8_t, 4> buffer{};
  uint32_t got = 0;
  auto read = std::async(std::launch::async,
                         [&] { return ZBR_GenericBulkIn(0, 0x88, buffer.data(), 4, &got); });
  // Waiting until the read is blocked inside the driver makes the abort hit a pending transfer
  // rather than one not yet started.
  ASSERT_TRUE(board->WaitBlockedReads(0x88, 1, 30s));
  EXPECT_EQ(Kelbus_AbortPipe(0, 0x88), 0u);
  EXPECT_THAT(read.get(), IsResult(ERROR_OPERATION_ABORTED));
  const auto aborts = Requests(board, RequestKind::Abort);
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].endpoint, 0x88);
  // Bit 0 of the device mask is slot 0: the abort does not drop the board.
  EXPECT_EQ(GetDevices() & 1, 1u) << "the board stays";
}

// The abort request exists on the CyUSB driver only: a WinUSB board is left
// alone and stays usable.
TEST_F(Utilities, AbortPipeOnWinUSBIsNotSupported) {
  PlugOne(PlainBoard, Transport::WinUsb);
  EXPECT_EQ(Kelbus_AbortPipe(0, 0x86), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(board->Log().empty());
  uint64_t serial = 0;
  // The serial query still works afterwards.
  EXPECT_EQ(GetDeviceSerialNumber(0, &serial), 0u);
}

TEST_F(Utilities, AbortPipeOnAVanishedBoardMarksItRemoved) {
  PlugOne(PlainBoard);
  bus.Unplug(board);
  // The board is found gone and marked removed; the repeat call fails the same way, while index 40
  // gets the index error instead.
  EXPECT_EQ(Kelbus_AbortPipe(0, 0x86), ERROR_DEVICE_REMOVED);
  EXPECT_EQ(Kelbus_AbortPipe(0, 0x86), ERROR_DEVICE_REMOVED);
  EXPECT_EQ(Kelbus_AbortPipe(40, 0x86), ERROR_INVALID_INDEX);
}

// ---- Sync generator --------------------------------------------------------------

struct SyncCase {
  const char* what;
  std::array<double, 4> in;  // BaseHz, DurationA, DurationB, DurationC
  uint8_t divisor;           // as the board runs it
  // Board ticks for the three durations, one byte each.
  std::array<uint8_t, 3> ticks;
  // The four values the call writes back in place.
  std::array<double, 4> out;
};

// gtest prints a case by its description instead of its bytes.
void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.what; }

class SyncSettings : public Utilities, public ::testing::WithParamInterface<SyncCase> {};

// The board's generator runs at the divisor and ticks the call wrote back.
TEST_P(SyncSettings, BoardRunsWhatIsWrittenBack) {
  const SyncCase& c = GetParam();
  PlugOne(SyncBoard);
  std::array<double, 4> v = c.in;
  // All four values are passed by pointer and overwritten with what the board will actually run.
  ASSERT_EQ(DIO_QVR_DoSync(0, &v[0], &v[1], &v[2], &v[3]), 0u);
  for (size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(v[i], c.out[i]) << i;
  const kelsim::DioSync sync = board->Model<kelsim::DioModel>()->Sync();
  EXPECT_EQ(sync.divisor, c.divisor);
  EXPECT_EQ(sync.ticks, c.ticks);
  // All settings reach the board in one request.
  EXPECT_EQ(Sent().size(), 1u);
}

constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// In the first case 3000/1000 gives divisor 3, and the rate written back is 3000/3; each duration
// times 3 is rounded to ticks, giving 3, 6, and 255 from 300 after the cap, written back divided
// by 3 as 1, 2 and 85. A rate that is too low, negative or NaN turns the generator off with
// everything zeroed, and infinity takes divisor 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncSettings,
    ::testing::Values(
        SyncCase{"1000 Hz", {1000, 1.1, 2, 100}, 3, {3, 6, 255}, {1000, 1, 2, 85}},
        SyncCase{"below the slowest rate: off", {11.7, 5, 5, 5}, 0, {0, 0, 0}, {0, 0, 0, 0}},
        SyncCase{"the slowest rate", {3000 / 255.5, 0, 0.5, 0.1}, 255, {0, 2, 0},
                 {3000.0 / 255, 0, 2.0 / 3, 0}},
        SyncCase{"above the base clock", {5000, 0, 0, 0}, 1, {0, 0, 0}, {3000, 0, 0, 0}},
        SyncCase{"divisor rounds half to even", {3000 / 2.5, 1e9, 0, 0}, 2, {255, 0, 0},
                 {1500, 85, 0, 0}},
        SyncCase{"divisor rounds half up to even", {3000 / 3.5, 0, 0, 0}, 4, {0, 0, 0},
                 {750, 0, 0, 0}},
        // 4.5, 10.5 and 13.5 ticks.
        SyncCase{"ticks round half to even", {1000, 1.5, 3.5, 4.5}, 3, {4, 10, 14},
                 {1000, 4.0 / 3, 10.0 / 3, 14.0 / 3}},
        SyncCase{"a negative rate: off", {-1000, 1, 1, 1}, 0, {0, 0, 0}, {0, 0, 0, 0}},
        SyncCase{"a rate not a number: off", {NaN, 1, 1, 1}, 0, {0, 0, 0}, {0, 0, 0, 0}},
        SyncCase{"minus infinity: off", {-Inf, 1, 1, 1}, 0, {0, 0, 0}, {0, 0, 0, 0}},
        SyncCase{"infinity: the fastest rate", {Inf, 1, 1, 1}, 1, {3, 3, 3}, {3000, 1, 1, 1}}));

// A negative or not finite duration has no ticks to send: nothing is sent
// and nothing written back, whatever the rate.
TEST_F(Utilities, SyncRefusesNegativeAndNotFiniteDurations) {
  PlugOne(SyncBoard);
  const double bad[] = {-1, -1e-9, NaN, Inf, -Inf};
  // 5 Hz is below the slowest rate, yet a bad duration is still refused even though the generator
  // would be off.
  for (double hz : {1000.0, 5.0}) {
    for (size_t at = 1; at < 4; ++at) {
      for (double x : bad) {
        std::array<double, 4> v{hz, 1, 1, 1};
        // Each duration position in turn gets each bad value while the others stay valid.
        v[at] = x;
        const auto before = v;
        EXPECT_EQ(DIO_QVR_DoSync(0, &v[0], &v[1], &v[2], &v[3]), ERROR_INVALID_PARAMETER)
            << hz << " " << at << " " << x;
        for (size_t i = 0; i < 4; ++i)
          EXPECT_TRUE(v[i] == before[i] || (std::isnan(v[i]) && std::isnan(before[i])));
      }
    }
  }
  // None of the 30 refused calls sent a request.
  EXPECT_TRUE(Sent().empty());
  PlugOne(PlainBoard);
  std::array<double, 4> v{1000, 1, 1, 1};
  EXPECT_EQ(DIO_QVR_DoSync(0, &v[0], &v[1], &v[2], &v[3]), NoFeature);
}

// ---- Debounce --------------------------------------------------------------------

TEST_F(Utilities, DebounceSetsTheCountAndReadsTheDebouncedLines) {
  PlugOne(SyncBoard);
  auto dio = board->Model<kelsim::DioModel>();
  // Four input bytes, one for each of the board's digital bytes.
  dio->SetInputs({0x12, 0x34, 0x56, 0x78});
  ASSERT_EQ(DIO_QVR_DebounceSet(0, 0x12345), 0u);
  EXPECT_EQ(dio->DebounceCount(), 0x2345) << "the low 16 bits";
  std::array<uint8_t, 10> state{};
  ASSERT_EQ(DIO_QVR_DebounceReadAll(0, state.data()), 0u);
  // The raw and the debounced copies of the four bytes fill four bytes each, and the last two stay
  // 0.
  EXPECT_EQ(state, (std::array<uint8_t, 10>{0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x56, 0x78, 0, 0}));
  // One request for the count and one for the read.
  EXPECT_EQ(Sent().size(), 2u);
  PlugOne(0x8005);  // 3 digital bytes, debounce only
  board->Model<kelsim::DioModel>()->SetInputs({0xA1, 0xB2, 0xC3});
  ASSERT_EQ(DIO_QVR_DebounceReadAll(0, state.data()), 0u);
  // With 3 bytes only the first six are written: 0x56 and 0x78 are left over from the previous
  // read.
  EXPECT_EQ(state, (std::array<uint8_t, 10>{0xA1, 0xB2, 0xC3, 0xA1, 0xB2, 0xC3, 0x56, 0x78, 0, 0}));
  PlugOne(PlainBoard);
  EXPECT_EQ(DIO_QVR_DebounceSet(0, 1), NoFeature);
  EXPECT_EQ(DIO_QVR_DebounceReadAll(0, state.data()), NoFeature);
  PlugOne(0x8020);  // counters, no digital lines
  EXPECT_EQ(DIO_QVR_DebounceSet(0, 1), NoFeature);
}

// ---- Range limits ------------------------------------------------------------------

TEST_F(Utilities, RangeLimitsLiveInTheEEPROMAt0x1D00) {
  PlugOne(PlainBoard);
  auto eeprom = board->Model<kelsim::EepromModel>();
  std::array<uint8_t, 32> limits{};
  // Distinct bytes 0xA0 to 0xBF, so a misplaced byte shows.
  for (size_t i = 0; i < limits.size(); ++i) limits[i] = uint8_t(0xA0 + i);
  ASSERT_EQ(DAC_QVR_SetRangeLimits(0, limits.data()), 0u);
  // The record is a flag byte followed by the 32 limits, 33 bytes from 0x1D00.
  auto record = eeprom->Read(0x1D00, 33);
  EXPECT_EQ(record[0], 1);
  EXPECT_TRUE(std::equal(limits.begin(), limits.end(), record.begin() + 1));
  ASSERT_EQ(DAC_QVR_ClearRangeLimits(0), 0u);
  // Both calls are EEPROM writes with request 0xA2 at 0x1D00: setting writes all 33 bytes,
  // clearing only the flag byte, as 0.
  const auto writes = Controls(board, 0xA2);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].setup, (SetupPacket{0x40, 0xA2, 0x1D00, 0, 33}));
  EXPECT_EQ(writes[1].setup, (SetupPacket{0x40, 0xA2, 0x1D00, 0, 1}));
  EXPECT_EQ(writes[1].outData, std::vector<uint8_t>{0});
  record = eeprom->Read(0x1D00, 33);
  EXPECT_EQ(record[0], 0);
  EXPECT_TRUE(std::equal(limits.begin(), limits.end(), record.begin() + 1))
      << "clearing leaves the limits behind the flag";

  board->ClearLog();
  EXPECT_EQ(DAC_QVR_SetRangeLimits(0, reinterpret_cast<uint8_t*>(16)), ERROR_NOACCESS);
  EXPECT_EQ(DAC_QVR_SetRangeLimits(40, reinterpret_cast<uint8_t*>(16)), ERROR_NOACCESS)
      << "the limits are read before the index is looked at";
  // With a readable buffer, the bad index is reported.
  EXPECT_EQ(DAC_QVR_SetRangeLimits(40, limits.data()), ERROR_INVALID_INDEX);
  EXPECT_EQ(DAC_QVR_ClearRangeLimits(40), ERROR_INVALID_INDEX);
  // Neither the refused buffer nor the bad index sent anything.
  EXPECT_TRUE(board->Log().empty());
}

// ---- Digital snapshots ---------------------------------------------------------------

class Snapshots : public Utilities {
 protected:
  // The board answers every snapshot with the next four bytes of a count.
  void AnswerSnapshots() {
    // The counter sits behind a shared pointer, so every copy of the handler advances the same
    // count.
    auto next = std::make_shared<uint8_t>(0);
    board->OnControl(0x11, kelsim::Direction::In, [next](const SetupPacket& s, auto) {
      // Any request of another shape stalls instead of answering.
      if (s.wValue != 0 || s.wIndex != 0 || s.wLength != 4) return kelsim::Reply::Stall();
      kelsim::Reply r;
      for (int i = 0; i < 4; ++i) r.data.push_back((*next)++);
      return r;
    });
  }
};

TEST_F(Snapshots, WholeSnapshotsFillTheBuffer) {
  PlugOne(SyncBoard);
  AnswerSnapshots();
  std::array<uint8_t, 12> buffer;
  buffer.fill(0xEE);
  uint32_t size = 10;
  ASSERT_EQ(DIO_QVR_ReadAllString(0, buffer.data(), &size), 0u);
  // Room for 10 bytes holds two whole 4-byte snapshots; bytes past 8 keep their 0xEE.
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(buffer, (std::array<uint8_t, 12>{0, 1, 2, 3, 4, 5, 6, 7, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(Sent(), (std::vector<SetupPacket>(2, {0xC0, 0x11, 0, 0, 4})));
  board->ClearLog();
  size = 3;
  ASSERT_EQ(DIO_QVR_ReadAllString(0, buffer.data(), &size), 0u);
  // Room for less than one snapshot sends nothing and stores 0.
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(Snapshots, AShortOrFailedSnapshotEndsTheString) {
  PlugOne(SyncBoard);
  AnswerSnapshots();
  std::array<uint8_t, 16> buffer{};
  kelsim::Fault shortOne = FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 2, 0x11);
  // The second snapshot comes back with 2 bytes, and the string ends after the first one without
  // an error.
  shortOne.nth = 2;
  board->InjectFault(shortOne);
  uint32_t size = 16;
  EXPECT_EQ(DIO_QVR_ReadAllString(0, buffer.data(), &size), 0u);
  EXPECT_EQ(size, 4u);
  kelsim::Fault failed = FaultOn(RequestKind::ControlIn, Fault::Action::Fail, ERROR_GEN_FAILURE,
                                 0, 0x11);
  // The third snapshot request after this fault is set fails; the two before it are kept, giving 8
  // bytes along with the error.
  failed.nth = 3;
  board->InjectFault(failed);
  size = 16;
  EXPECT_THAT(DIO_QVR_ReadAllString(0, buffer.data(), &size), IsResult(ERROR_GEN_FAILURE));
  EXPECT_EQ(size, 8u);
  size = 16;
  EXPECT_THAT(DIO_QVR_ReadAllString(0, reinterpret_cast<void*>(16), &size),
              IsResult(ERROR_NOACCESS));
  // A buffer that cannot be written stores nothing, and the size is reset to 0.
  EXPECT_EQ(size, 0u);
}

TEST_F(Snapshots, NoBoardOrNoLinesStoresNothing) {
  PlugOne(0x8020);
  std::array<uint8_t, 8> buffer{};
  uint32_t size = 8;
  EXPECT_EQ(DIO_QVR_ReadAllString(0, buffer.data(), &size), NoFeature);
  // Size is set to 0 on refusal, for a missing feature and a bad index alike.
  EXPECT_EQ(size, 0u);
  size = 8;
  EXPECT_EQ(DIO_QVR_ReadAllString(40, buffer.data(), &size), ERROR_INVALID_INDEX);
  EXPECT_EQ(size, 0u);
  // A null size pointer has nowhere to report to and gets ERROR_INTERNAL_ERROR.
  EXPECT_EQ(DIO_QVR_ReadAllString(0, buffer.data(), nullptr), ERROR_INTERNAL_ERROR);
}

// ---- Combined write --------------------------------------------------------------------

// One block sets the digital latches and every analog output at once; the
// latches the library keeps are not changed by it.
TEST_F(Utilities, CombinedWriteSetsLatchesAndOutputs) {
  // Three boards with 4, 8 and 16 analog outputs; the request length grows with the count.
  struct Case {
    uint16_t pid;
    uint32_t outputs;
  } cases[] = {{0x8140, 4}, {0x8074, 8}, {0x8060, 16}};
  for (const Case& c : cases) {
    PlugOne(c.pid);
    std::vector<uint16_t> dac(c.outputs);
    // Distinct values per output: 0x0102, 0x0204 and so on.
    for (uint32_t i = 0; i < c.outputs; ++i) dac[i] = uint16_t(0x0102 * (i + 1));
    uint8_t dio[2] = {0xAA, 0x55};
    ASSERT_EQ(DACDIO_WriteAll(0, dac.data(), dio), 0u) << std::hex << c.pid;
    EXPECT_EQ(board->Model<kelsim::DacModel>()->Outputs(), dac);
    EXPECT_EQ(board->Model<kelsim::DioModel>()->Latches(), (std::vector<uint8_t>{0xAA, 0x55}));
    const auto writes = Controls(board, 0x8C);
    ASSERT_EQ(writes.size(), 1u);
    // One vendor OUT request 0x8C carries the whole block: 4 bytes plus 2 per output, so 12 bytes
    // for 4 outputs.
    EXPECT_EQ(writes[0].setup, (SetupPacket{0x40, 0x8C, 0, 0, uint16_t(4 + 2 * c.outputs)}));
  }
  // Used only by the refused cases below.
  uint8_t one[2] = {0x01, 0x00};
  // Writing byte 1 resends the library's latches: byte 0 comes out 0, not the 0xAA that the
  // combined write set.
  ASSERT_EQ(DIO_Write8(0, 1, 0x80), 0u);
  EXPECT_EQ(board->Model<kelsim::DioModel>()->Latches(), (std::vector<uint8_t>{0x00, 0x80}))
      << "the library's copy of the latches was not changed by the combined write";
  const uint16_t dac[4] = {};
  // Each of these boards refuses the combined write with NoFeature.
  for (uint16_t pid : {uint16_t{0x8068}, PlainBoard, uint16_t{0x8020}}) {
    PlugOne(pid);
    EXPECT_EQ(DACDIO_WriteAll(0, const_cast<uint16_t*>(dac), one), NoFeature) << std::hex << pid;
  }
}

// ---- Forwarders ------------------------------------------------------------------------

TEST_F(Utilities, ForwardersPassWideArgumentsOn) {
  auto b = PlugOne(PlainBoard);
  using BySerial = uint32_t(KEL_VB_CALL*)(uint64_t);
  // The export takes the serial as a 64-bit value; looking it up by name checks the export name
  // and that the wide argument arrives whole.
  auto vb = reinterpret_cast<BySerial>(dlsym(RTLD_DEFAULT, "VBGetDeviceBySerialNumber"));
  ASSERT_NE(vb, nullptr);
  // A matching serial gives slot 0, and a serial that no board has gives 0xFFFFFFFF.
  EXPECT_EQ(vb(b->Serial()), 0u);
  EXPECT_EQ(vb(b->Serial() + 1), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace kelbus_test
