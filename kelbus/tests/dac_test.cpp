// Immediate analog output: single and grouped values on the wire, the board
// range, and the channel calibration tables from text files into flash.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "kelbus/src/clocks.h"
#include "kelsim/dac_board.h"
#include "kelsim/dio_board.h"
#include "kelsim/storage_board.h"
#include "result_code.h"
#include "sim_fixture.h"

namespace kelbus_test {
namespace {

using kelsim::Fault;
using kelsim::RequestKind;
using kelsim::SetupPacket;

constexpr uint16_t EightOutputs = 0x4003;   // immediate outputs only
constexpr uint16_t RangeBoard = 0x8140;     // 4 outputs with a board range
constexpr uint16_t CalBoard = 0x8070;       // 16 outputs, range, tables in flash
constexpr uint16_t FourCalBoard = 0x8076;   // 4 outputs, range, tables in flash
constexpr uint16_t StreamDacBoard = 0x800C; // one output on the digital stream
constexpr uint16_t NoOutputs = 0x8040;
// The result every call gives on a product that has no analog outputs, no board range or no
// calibration tables; the tests compare against it by this name.
constexpr uint32_t NoFeature = ERROR_INVALID_ACCESS_TO_LOCATION;

// Request numbers as they appear in the bRequest field of the logged setup packets.
constexpr uint8_t ReqImmediate = 0xB3;
constexpr uint8_t ReqRange = 0xB7;
constexpr uint8_t ReqClearCal = 0xF0;
constexpr uint8_t ReqFlash = 0xB5;
constexpr uint8_t ReqErase = 0xFC;

// Fixture for the analog-output tests, with one board on the simulated bus at a time.
class DacTest : public SimBus {
 protected:
  // The board plugged by the last PlugOne; each call replaces it.
  BoardPtr board;

  // The only board, in slot 0, with an empty log.
  void PlugOne(uint16_t pid) {
    // Clears the simulated machine first, because several tests call PlugOne more than once and
    // the new board must land in slot 0 again.
    kelsim::ResetMachine();
    board = Plug(pid);
    Rescan();
    ASSERT_EQ(SlotPID(0), pid);
    // Drops the scan's own requests, so Sent() and Log() hold only what the call under test sends.
    board->ClearLog();
  }

  std::shared_ptr<kelsim::DacModel> Dac() const { return board->Model<kelsim::DacModel>(); }
  // Setup packets of the control requests the board has seen since the last ClearLog.
  std::vector<SetupPacket> Sent() const { return ControlSetups(board); }

  // Words the digital stream carried, low byte first.
  std::vector<uint16_t> Streamed() const {
    // Each call takes only the bytes streamed since the last one; the second check in the
    // two-sample test sees {7, 7} and not the earlier values.
    const std::vector<uint8_t> bytes = board->Model<kelsim::DioModel>()->TakeStreamed();
    // An odd trailing byte is dropped by the integer division: 5 bytes give 2 words.
    std::vector<uint16_t> words(bytes.size() / 2);
    for (size_t i = 0; i < words.size(); ++i)
      words[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return words;
  }
};

// ---- single values ---------------------------------------------------------------

TEST_F(DacTest, DirectSendsValueAndOutputInOneRequestOnEachProduct) {
  struct Case {
    uint16_t pid;
    uint16_t channel;
    uint16_t value;
  } cases[] = {{EightOutputs, 7, 0xABCD}, {RangeBoard, 2, 0x0FFF}, {CalBoard, 15, 1}};
  for (const Case& c : cases) {
    PlugOne(c.pid);
    EXPECT_THAT(DACDirect(0, c.channel, c.value), IsResult(0)) << c.pid;
    // Value in wValue, channel in wIndex, no data stage; 0x40 is a vendor request from host to
    // device.
    EXPECT_EQ(Sent(), (std::vector<SetupPacket>{{0x40, ReqImmediate, c.value, c.channel, 0}}));
    EXPECT_EQ(Dac()->Outputs()[c.channel], c.value);
  }
}

TEST_F(DacTest, DirectRefusesWithoutOutputsOrPastTheLastOne) {
  PlugOne(NoOutputs);
  EXPECT_THAT(DACDirect(0, 0, 1), IsResult(NoFeature));
  // Even a channel far out of range gives NoFeature, so the product's capability is checked before
  // the channel.
  EXPECT_THAT(DACDirect(0, 9999, 1), IsResult(NoFeature));  // before the channel is looked at
  PlugOne(RangeBoard);
  // Channel 4 is one past the last of this board's outputs, 0 to 3.
  EXPECT_THAT(DACDirect(0, 4, 1), IsResult(ERROR_INVALID_ADDRESS));
  EXPECT_THAT(DACDirect(40, 0, 1), IsResult(ERROR_INVALID_INDEX));
  // None of the refusals reaches the board.
  EXPECT_TRUE(Sent().empty());
}

TEST_F(DacTest, DirectOnADigitalStreamBoardPlaysTwoSamples) {
  PlugOne(StreamDacBoard);
  ASSERT_THAT(DACDirect(0, 0, 0x1234), IsResult(0));
  // The code is derived with the library's own OscillatorClockCode, so the expected bytes follow
  // its encoding rather than a fixed literal.
  double clock = 1048576.0;
  const uint16_t code = kelbus::OscillatorClockCode(clock);
  // A 0xBB request without data, then 0xBD carrying 5 bytes.
  const std::vector<SetupPacket> expected{{0x40, 0xBB, 0, 0, 0}, {0x40, 0xBD, 0, 0, 5}};
  EXPECT_EQ(Sent(), expected);
  // Layout of the 0xBD data: a zero, the clock code low byte then high byte, and two zeros.
  EXPECT_EQ(Controls(board, 0xBD)[0].outData,
            (std::vector<uint8_t>{0, uint8_t(code), uint8_t(code >> 8), 0, 0}));
  // One value goes out as the same sample twice.
  EXPECT_EQ(Streamed(), (std::vector<uint16_t>{0x1234, 0x1234}));
  // The stream is closed again: a second value goes the same way.
  ASSERT_THAT(DACDirect(0, 0, 7), IsResult(0));
  EXPECT_EQ(Streamed(), (std::vector<uint16_t>{7, 7}));
  // This board has only output 0.
  EXPECT_THAT(DACDirect(0, 1, 7), IsResult(ERROR_INVALID_ADDRESS));
}

TEST_F(DacTest, DirectOnADigitalStreamBoardWaitsForNoOpenStream) {
  PlugOne(StreamDacBoard);
  ASSERT_THAT(DIO_StreamOpen(0, 0), IsResult(0));
  // Cleared after the caller's own open, so the check below sees only what DACDirect sent.
  board->ClearLog();
  EXPECT_THAT(DACDirect(0, 0, 5), IsResult(ERROR_TOO_MANY_OPEN_FILES));
  // Refused before any request is made.
  EXPECT_TRUE(board->Log().empty());
  EXPECT_THAT(DIO_StreamClose(0), IsResult(0));  // still the caller's stream
}

// A transfer that moves nothing would have the resend loop spin forever,
// one that moves half a word would misalign every later sample.
TEST_F(DacTest, DirectEndsOnATransferThatMovesNoWholeWord) {
  // 0 bytes moves nothing; 3 is odd, so the transfer ends in the middle of a word.
  for (uint32_t moved : {0u, 3u}) {
    PlugOne(StreamDacBoard);
    // The next bulk-out transfer reports only f.bytes moved.
    Fault f;
    f.kind = RequestKind::BulkOut;
    f.action = Fault::Action::Short;
    f.bytes = moved;
    board->InjectFault(f);
    EXPECT_THAT(DACDirect(0, 0, 5), IsResult(ERROR_HANDLE_EOF)) << moved;
    // The digital stream was closed on the way out.
    EXPECT_THAT(DIO_StreamClose(0), IsResult(ERROR_FILE_NOT_FOUND));
  }
}

TEST_F(DacTest, DirectOnADigitalStreamBoardSendsTheRestAfterAShortTransfer) {
  PlugOne(StreamDacBoard);
  Fault f;
  f.kind = RequestKind::BulkOut;
  f.action = Fault::Action::Short;
  // 2 bytes is one whole sample, so the call sends the remaining one in a second transfer.
  f.bytes = 2;
  board->InjectFault(f);
  ASSERT_THAT(DACDirect(0, 0, 0x0102), IsResult(0));
  // One short transfer and one with the rest.
  EXPECT_EQ(Requests(board, RequestKind::BulkOut).size(), 2u);
  // The stream still holds both samples in order.
  EXPECT_EQ(Streamed(), (std::vector<uint16_t>{0x0102, 0x0102}));
}

TEST_F(DacTest, DirectOnADigitalStreamBoardClosesTheStreamWhenTheClockFails) {
  PlugOne(StreamDacBoard);
  // The 0xBD clock request fails; the injected failure comes back as ERROR_GEN_FAILURE.
  board->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, 31, 0, 0xBD));
  EXPECT_THAT(DACDirect(0, 0, 5), IsResult(ERROR_GEN_FAILURE));
  // No sample is sent once the clock setup fails.
  EXPECT_TRUE(Requests(board, RequestKind::BulkOut).empty());
  EXPECT_THAT(DIO_StreamClose(0), IsResult(ERROR_FILE_NOT_FOUND));
}

// ---- several values ------------------------------------------------------------

TEST_F(DacTest, MultiDirectBuildsGroupsOfSeventeenBytes) {
  PlugOne(CalBoard);
  // Entries are (channel, value) pairs; a count of 2 means 4 words.
  uint16_t entries[] = {3, 100, 9, 200};
  ASSERT_THAT(DACMultiDirect(0, entries, 2), IsResult(0));
  // Each 17-byte group has a mask byte for 8 outputs, then 8 little-endian values. Channel 3 sets
  // bit 3 of byte 0 (0x08) and puts its value at byte 1 + 2·3 = 7; channel 9 is in the second
  // group at byte 17, bit 1 (0x02), with its value at 17 + 1 + 2·1 = 20.
  std::vector<uint8_t> expected(34, 0);
  expected[0] = 0x08;
  expected[7] = 100;
  expected[17] = 0x02;
  expected[20] = 200;
  const auto sent = Controls(board, ReqImmediate);
  ASSERT_EQ(sent.size(), 1u);
  // Both groups go in one request, with the 34 bytes given in wLength.
  EXPECT_EQ(sent[0].setup, (SetupPacket{0x40, ReqImmediate, 0, 0, 34}));
  EXPECT_EQ(sent[0].outData, expected);
  EXPECT_EQ(Dac()->Outputs()[3], 100);
  EXPECT_EQ(Dac()->Outputs()[9], 200);
}

TEST_F(DacTest, MultiDirectLastEntryOfAnOutputWinsAndOthersKeepTheirValue) {
  PlugOne(EightOutputs);
  ASSERT_THAT(DACDirect(0, 5, 55), IsResult(0));
  // Channel 1 appears twice and channel 0 once; the mask becomes 0x03, channel 0 gets 0xFFFF, and
  // channel 1 gets its later value 0x1122, sent as 0x22, 0x11.
  uint16_t entries[] = {1, 10, 1, 0x1122, 0, 0xFFFF};
  ASSERT_THAT(DACMultiDirect(0, entries, 3), IsResult(0));
  const auto sent = Controls(board, ReqImmediate);
  // The first logged request is the earlier DACDirect.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].outData,
            (std::vector<uint8_t>{0x03, 0xFF, 0xFF, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Output 5 is not in the mask and keeps 55.
  EXPECT_EQ(Dac()->Outputs(), (std::vector<uint16_t>{0xFFFF, 0x1122, 0, 0, 0, 55, 0, 0}));
}

TEST_F(DacTest, MultiDirectRefusals) {
  PlugOne(RangeBoard);
  // No entries succeeds on a board with outputs; the same call on a board without outputs is
  // refused, so the feature check comes first.
  EXPECT_THAT(DACMultiDirect(0, nullptr, 0), IsResult(0));
  // The second pair names channel 4, past the last output; the whole call is refused and nothing
  // is sent.
  uint16_t pastTheEnd[] = {0, 1, 4, 2};
  EXPECT_THAT(DACMultiDirect(0, pastTheEnd, 2), IsResult(ERROR_INVALID_ADDRESS));
  // A count past the caller's entries is a fault inside the call.
  uint16_t one[] = {0, 1};
  EXPECT_THAT(DACMultiDirect(0, reinterpret_cast<uint16_t*>(8), 1), IsResult(ERROR_INTERNAL_ERROR));
  // The byte size of 0x40000000 pairs of 4 bytes is 2^32, one past what 32 bits hold; the call
  // still returns ERROR_INTERNAL_ERROR.
  EXPECT_THAT(DACMultiDirect(0, one, 0x40000000), IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_TRUE(Sent().empty());
  PlugOne(NoOutputs);
  EXPECT_THAT(DACMultiDirect(0, nullptr, 0), IsResult(NoFeature));
}

TEST_F(DacTest, MultiDirectOnADigitalStreamBoardPlaysTheLastValue) {
  PlugOne(StreamDacBoard);
  uint16_t entries[] = {0, 0x1111, 0, 0x2222};
  ASSERT_THAT(DACMultiDirect(0, entries, 2), IsResult(0));
  // On this board no 0xB3 request is made; the values go through the digital stream.
  EXPECT_TRUE(Controls(board, ReqImmediate).empty());
  // Only output 0's last value, 0x2222, is played, as two samples.
  EXPECT_EQ(Streamed(), (std::vector<uint16_t>{0x2222, 0x2222}));
  uint16_t secondOutput[] = {1, 5};
  EXPECT_THAT(DACMultiDirect(0, secondOutput, 1), IsResult(ERROR_INVALID_ADDRESS));
}

// ---- board range ---------------------------------------------------------------

TEST_F(DacTest, BoardRangeSendsTheLowSixteenBits) {
  for (uint16_t pid : {RangeBoard, CalBoard}) {
    PlugOne(pid);
    // 0x10003 keeps its low 16 bits, 3, which go out in wValue.
    ASSERT_THAT(DACSetBoardRange(0, 0x10003), IsResult(0));
    EXPECT_EQ(Sent(), (std::vector<SetupPacket>{{0x40, ReqRange, 3, 0, 0}}));
    EXPECT_EQ(Dac()->Range(), 3);
  }
  // Boards without a board range are refused and send nothing.
  for (uint16_t pid : {EightOutputs, NoOutputs}) {
    PlugOne(pid);
    EXPECT_THAT(DACSetBoardRange(0, 1), IsResult(NoFeature));
    EXPECT_TRUE(Sent().empty());
  }
}

// The digital-stream boards answer two bytes and take a toggle; the range
// argument is not used. A short answer counts as zeros.
TEST_F(DacTest, BoardRangeOnADigitalStreamBoard) {
  // state is the two bytes the board answers to the range read; shortAnswer is how many of them
  // the read returns when cut short; streamed holds the samples expected afterwards.
  struct Case {
    std::vector<uint8_t> state;
    std::optional<uint32_t> shortAnswer;
    std::vector<uint16_t> streamed;
  } cases[] = {
      {{1, 1}, {}, {}},
      {{2, 1}, {}, {0x8000, 0x8000}},
      {{7, 0}, {}, {0, 0}},
      {{2, 1}, 1, {0, 0}},
      {{2, 1}, 0, {}},
  };
  for (const Case& c : cases) {
    // Ranges 0 and 0xFFFF must give the same result, showing that the argument is not used.
    for (uint32_t range : {0u, 0xFFFFu}) {
      PlugOne(StreamDacBoard);
      // The last two rows reuse the state of the second row but cut the answer to 1 and to 0
      // bytes, and each changes what is streamed.
      Dac()->SetRangeState(c.state);
      if (c.shortAnswer)
        board->InjectFault(
            FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, *c.shortAnswer, ReqRange));
      ASSERT_THAT(DACSetBoardRange(0, range), IsResult(0));
      const auto sent = Sent();
      ASSERT_GE(sent.size(), 2u);
      // First a 2-byte vendor read (0xC0), last the toggle, a vendor write without data.
      EXPECT_EQ(sent.front(), (SetupPacket{0xC0, ReqRange, 0, 0, 2}));
      EXPECT_EQ(sent.back(), (SetupPacket{0x40, ReqRange, 0, 0, 0}));
      EXPECT_EQ(Streamed(), c.streamed) << int(c.state[0]) << " " << range;
      // Exactly one toggle per call, whatever the state.
      EXPECT_EQ(Dac()->RangeToggles(), 1u);
    }
  }
}

TEST_F(DacTest, BoardRangeOnADigitalStreamBoardStopsAtAFailedRead) {
  PlugOne(StreamDacBoard);
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Fail, 31, 0, ReqRange));
  EXPECT_THAT(DACSetBoardRange(0, 0), IsResult(ERROR_GEN_FAILURE));
  // A failed read ends the call before the toggle.
  EXPECT_EQ(Dac()->RangeToggles(), 0u);
}

// ---- channel calibration ---------------------------------------------------------

// Calibration files in a folder of the test's own.
class DacCalTest : public DacTest {
 protected:
  // A fresh folder for each test instance.
  kelsim::testing::TempFolder folder{"dac_cal"};
  // Declared after folder, and members are initialised in declaration order, so the folder exists
  // before this reference is bound.
  const std::filesystem::path& dir = folder.Path();

  std::string File(const std::string& name, const std::string& text) const {
    const std::string path = (dir / name).string();
    // Binary mode keeps the line ends exactly as given; the temporary stream closes at the end of
    // the statement, so the file is complete before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // One value a line, with the given line end.
  static std::string Lines(uint32_t count, const std::function<std::string(uint32_t)>& value,
                           const std::string& end = "\r\n") {
    std::string text;
    for (uint32_t i = 0; i < count; ++i) text += value(i) + end;
    return text;
  }

  std::vector<uint16_t> FlashTable(uint32_t channel) const {
    // A channel's table starts at channel << 17 and is 131072 bytes, which is 65536 words; channel
    // 5 starts at 0xA0000.
    const auto bytes = board->Model<kelsim::FlashModel>()->Read(channel << 17, 131072);
    std::vector<uint16_t> table(65536);
    for (size_t i = 0; i < table.size(); ++i)
      table[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return table;
  }

  bool FlashUntouched() const {
    // True when no erase and no flash write has been logged since the last ClearLog.
    return Controls(board, ReqErase).empty() && Controls(board, ReqFlash).empty();
  }

  static size_t OpenFiles() {
    size_t n = 0;
    // Counts this process's open descriptors under /proc/self/fd; the descriptor the iterator
    // itself holds shows in every count alike.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }
};

TEST_F(DacCalTest, ClearingErasesBothSectorsThenTellsTheBoard) {
  for (const char* name : {":NONE:", ":1TO1:"}) {
    PlugOne(CalBoard);
    ASSERT_THAT(DACSetChannelCal(0, 3, name), IsResult(0)) << name;
    // Channel c erases sectors 2c and 2c + 1 (6 and 7 for channel 3), then sends 0xF0 with the
    // channel in wIndex.
    EXPECT_EQ(Sent(), (std::vector<SetupPacket>{{0x40, ReqErase, 0, 6, 0},
                                                {0x40, ReqErase, 0, 7, 0},
                                                {0x40, ReqClearCal, 0, 3, 0}}));
    EXPECT_EQ(Dac()->ClearedCalibrations(), (std::vector<uint16_t>{3}));
  }
  // The names are exact: another case is a file name.
  EXPECT_THAT(DACSetChannelCal(0, 3, ":none:"), IsResult(ERROR_FILE_NOT_FOUND));
}

TEST_F(DacCalTest, ClearingStopsAtTheFirstFailure) {
  PlugOne(CalBoard);
  board->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, 31, 0, ReqErase));
  // The first erase fails; the second erase and the clear request are never sent.
  EXPECT_THAT(DACSetChannelCal(0, 1, ":NONE:"), IsResult(ERROR_GEN_FAILURE));
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_TRUE(Dac()->ClearedCalibrations().empty());
}

TEST_F(DacCalTest, RefusesBoardsWithoutTablesAndChannelsPastTheLast) {
  PlugOne(RangeBoard);
  EXPECT_THAT(DACSetChannelCal(0, 0, ":NONE:"), IsResult(NoFeature));
  PlugOne(FourCalBoard);
  // Channel 4 is past this board's 4 outputs.
  EXPECT_THAT(DACSetChannelCal(0, 4, ":NONE:"), IsResult(ERROR_INVALID_ADDRESS));
  // A null name is reported as ERROR_INTERNAL_ERROR.
  EXPECT_THAT(DACSetChannelCal(0, 0, nullptr), IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(DacCalTest, AGoodFileGoesToTheChannelsTwoSectors) {
  PlugOne(CalBoard);
  // Entry i is 65535 - i, written in each notation in turn.
  auto value = [](uint32_t i) -> std::string {
    const uint32_t v = 65535 - i;
    char text[32];
    // For v = 65535 − i, case 3 writes −(i + 1), whose low 16 bits are v: for i = 3 it writes
    // "-4", which becomes 0xFFFC = 65532. Case 4 writes a plus sign and an x prefix, so i = 4
    // gives "+xFFFB".
    switch (i % 5) {
      case 0: std::snprintf(text, sizeof text, "%u", v); break;
      case 1: std::snprintf(text, sizeof text, " $%X\t", v); break;
      case 2: std::snprintf(text, sizeof text, "0x%x", v); break;
      case 3: std::snprintf(text, sizeof text, "-%u", 65536 - v); break;
      default: std::snprintf(text, sizeof text, "+x%04X", v); break;
    }
    return text;
  };
  // 65536 lines with the default "\r\n" ends, one full table.
  const std::string path = File("good.txt", Lines(65536, value));
  ASSERT_THAT(DACSetChannelCal(0, 5, path.c_str()), IsResult(0));
  std::vector<uint16_t> expected(65536);
  for (uint32_t i = 0; i < 65536; ++i) expected[i] = static_cast<uint16_t>(65535 - i);
  EXPECT_EQ(FlashTable(5), expected);
  // Sectors 10 and 11 erased, then 32 pieces of 4096 bytes from 0xA0000 on;
  // no clear request.
  const auto sent = Sent();
  // 2 erases plus 32 writes of 4096 bytes, which is 131072 bytes, the whole table.
  ASSERT_EQ(sent.size(), 34u);
  EXPECT_EQ(sent[0], (SetupPacket{0x40, ReqErase, 0, 10, 0}));
  EXPECT_EQ(sent[1], (SetupPacket{0x40, ReqErase, 0, 11, 0}));
  for (uint32_t k = 0; k < 32; ++k) {
    // The word address is split: wValue holds (address >> 1) & 0xFFFF and wIndex holds address >>
    // 17. For channel 5 and k = 1, address 0xA1000 gives wValue 0x0800 and wIndex 5.
    const uint32_t address = (5u << 17) + 4096 * k;
    EXPECT_EQ(sent[2 + k], (SetupPacket{0x40, ReqFlash, uint16_t(address >> 1 & 0xFFFF),
                                        uint16_t(address >> 17), 4096}));
  }
  // Loading a file sends no clear request.
  EXPECT_TRUE(Dac()->ClearedCalibrations().empty());
  // Channel 4 still reads 0xFFFF in every entry.
  EXPECT_EQ(FlashTable(4), std::vector<uint16_t>(65536, 0xFFFF));  // its neighbour untouched
}

// What the parser makes of a file's text: values keep their low 16 bits,
// empty lines do not count, text past the last value is not read.
TEST_F(DacCalTest, FileTextCases) {
  auto zeros = [](uint32_t) { return std::string("0"); };
  // 65535 lines, one short of a table; each case adds or leaves out the last value.
  const std::string full = Lines(65535, zeros);
  struct Case {
    std::string name;
    std::string text;
    uint32_t rc;
    uint16_t first = 0;
    uint16_t last = 0;
  } cases[] = {
      {"minus one and 65536", "-1\r\n65536\r\n" + Lines(65533, zeros) + "65537", 0, 0xFFFF, 1},
      {"line feeds and empty lines", "\n\n7\n\n\n" + Lines(65534, zeros, "\n") + "\r9", 0, 7, 9},
      {"carriage returns only", Lines(65536, [](uint32_t i) { return std::to_string(i); }, "\r"),
       0, 0, 65535},
      {"too many lines", full + "4\r\n5\r\nnot a number\r\n", 0, 0, 4},
      {"int32 edges", "-2147483647\r\n" + Lines(65534, zeros) + "$FFFFFFFF", 0, 1, 0xFFFF},
      {"lowest int32", "-2147483648\r\n" + full, 0, 0, 0},
      {"one value short", full, ERROR_HANDLE_EOF},
      {"empty", "", ERROR_HANDLE_EOF},
      {"malformed", "12a\r\n" + full, ERROR_INVALID_DATA},
      {"blanks only", full + "   \r\n", ERROR_INVALID_DATA},
      {"sign alone", "-\r\n" + full, ERROR_INVALID_DATA},
      {"prefix alone", full + "$", ERROR_INVALID_DATA},
      {"past int32", "2147483648\r\n" + full, ERROR_INVALID_DATA},
      {"past 32 bits", "$100000000\r\n" + full, ERROR_INVALID_DATA},
      {"the entries, then more text than is read", full + "4\r\n" + std::string(9 << 20, 'x'),
       0, 0, 4},
      // The last entry's first two digits lie inside the 8 MiB read; "12"
      // must not be taken for it.
      {"the last entry across the end of what is read",
       std::string((8 << 20) - full.size() - 2, '\n') + full + "12345\r\n", ERROR_HANDLE_EOF},
  };
  for (const Case& c : cases) {
    PlugOne(CalBoard);
    const std::string path = File("case.txt", c.text);
    EXPECT_THAT(DACSetChannelCal(0, 2, path.c_str()), IsResult(c.rc)) << c.name;
    if (c.rc != 0) {
      // A parse failure comes before any erase, so the flash is never touched.
      EXPECT_TRUE(FlashUntouched()) << c.name;
      continue;
    }
    const auto table = FlashTable(2);
    // Only the first and last entries are compared.
    EXPECT_EQ(table.front(), c.first) << c.name;
    EXPECT_EQ(table.back(), c.last) << c.name;
  }
}

// Only a regular file is read: a pipe with no writer, a folder or a device
// is refused at once as a missing file is, and nothing of the channel
// changes.
TEST_F(DacCalTest, OnlyARegularFileIsRead) {
  PlugOne(CalBoard);
  const std::string fifo = (dir / "pipe").string();
  // Opening a FIFO with no writer for reading would normally wait; here the call must return
  // ERROR_FILE_NOT_FOUND at once.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path :
       {fifo, dir.string(), std::string("/dev/zero"), (dir / "missing.txt").string()}) {
    EXPECT_THAT(DACSetChannelCal(0, 0, path.c_str()), IsResult(ERROR_FILE_NOT_FOUND)) << path;
  }
  EXPECT_TRUE(FlashUntouched());
}

// A file that reads shorter than its size says (as many kernel files do) is
// taken as what it reads: here too few entries.
TEST_F(DacCalTest, AFileThatReadsShortIsTakenAsItReads) {
  const char* path = "/sys/kernel/uevent_seqnum";
  struct stat info {};
  // Runs only where this file exists and states a size above 64 bytes; the test depends on its
  // reading shorter than that size.
  if (stat(path, &info) != 0 || info.st_size <= 64) GTEST_SKIP() << "no short-reading file here";
  PlugOne(CalBoard);
  EXPECT_THAT(DACSetChannelCal(0, 0, path), IsResult(ERROR_HANDLE_EOF));
  EXPECT_TRUE(FlashUntouched());
}

TEST_F(DacCalTest, TheFileIsClosedOnEveryPath) {
  PlugOne(CalBoard);
  const std::string good = File("good.txt", Lines(65536, [](uint32_t) { return "1"; }));
  const std::string shortFile = File("short.txt", "1\r\n");
  const std::string bad = File("bad.txt", "x\r\n");
  // Counted after the test files are written and their streams closed.
  const size_t before = OpenFiles();
  for (int round = 0; round < 3; ++round) {
    EXPECT_THAT(DACSetChannelCal(0, 0, good.c_str()), IsResult(0));
    EXPECT_THAT(DACSetChannelCal(0, 0, shortFile.c_str()), IsResult(ERROR_HANDLE_EOF));
    EXPECT_THAT(DACSetChannelCal(0, 0, bad.c_str()), IsResult(ERROR_INVALID_DATA));
    // Used up by the following call: in the next round the good file loads again.
    board->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, 31, 0, ReqErase));
    EXPECT_THAT(DACSetChannelCal(0, 0, good.c_str()), IsResult(ERROR_GEN_FAILURE));
  }
  // The error paths must leave no file open.
  EXPECT_EQ(OpenFiles(), before);
}

TEST_F(DacCalTest, AFailedFlashWriteIsReturned) {
  PlugOne(CalBoard);
  const std::string good = File("good.txt", Lines(65536, [](uint32_t) { return "1"; }));
  Fault f = FaultOn(RequestKind::ControlOut, Fault::Action::Fail, 31, 0, ReqFlash);
  // The third flash piece fails; the two before it went through.
  f.nth = 3;
  board->InjectFault(f);
  EXPECT_THAT(DACSetChannelCal(0, 1, good.c_str()), IsResult(ERROR_GEN_FAILURE));
  EXPECT_EQ(Controls(board, ReqFlash).size(), 3u);  // nothing after the failed piece
}

}  // namespace
}  // namespace kelbus_test
