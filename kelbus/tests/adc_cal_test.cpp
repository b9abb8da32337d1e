// Calibration tables: the support query, the upload on the wire at both bus
// speeds, the built-in procedures (identity, nominal, measured) and the
// tables they leave in the board, table files byte for byte, and what a
// failure leaves behind.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "adc_fixture.h"
#include "result_code.h"
#include "wait_ended.h"

namespace kelbus_test {
namespace {

using kelsim::Direction;
using kelsim::Fault;
using kelsim::Reply;
using kelsim::RequestKind;
using kelsim::SetupPacket;

using Table = std::vector<uint16_t>;

constexpr uint8_t ReqCalSupport = 0xBA;
constexpr uint8_t ReqCalCommit = 0xBB;
constexpr uint8_t ReqEEPROM = 0xA2;
constexpr size_t Entries = 65536;
constexpr size_t TableBytes = 2 * Entries;

Table Identity() {
  Table t(Entries);
  for (size_t i = 0; i < Entries; ++i) t[i] = uint16_t(i);
  return t;
}

// A table whose entries differ from their index and from each other's
// neighbours, so a word out of place shows.
Table Scrambled(uint16_t seed) {
  Table t(Entries);
  for (size_t i = 0; i < Entries; ++i) t[i] = uint16_t(i * 40503u + seed);
  return t;
}

std::vector<uint8_t> Bytes(const std::vector<Table>& tables) {
  std::vector<uint8_t> out;
  for (const Table& t : tables)
    for (uint16_t w : t) {
      out.push_back(uint8_t(w));
      out.push_back(uint8_t(w >> 8));
    }
  return out;
}

class AdcCal : public AdcTest {
 protected:
  kelsim::testing::TempFolder folder{"kelbus_cal"};
  const std::filesystem::path& dir = folder.Path();

  BoardPtr PlugCal(kelsim::Speed speed = kelsim::Speed::High, uint16_t pid = 0x8040) {
    kelsim::BoardConfig c = Board(pid);
    c.speed = speed;
    board = bus.Plug(c);
    Rescan();
    EXPECT_EQ(SlotPID(Slot), pid);
    board->ClearLog();
    return board;
  }

  // The board's EEPROM answers the reference word's read with `answer`.
  void ReferenceWord(Reply answer) {
    board->OnControl(ReqEEPROM, Direction::In, [answer](const SetupPacket& s, auto) {
      if (s.wValue != 0x1DF2 || s.wIndex != 0 || s.wLength != 2) return Reply::Stall();
      return answer;
    });
  }
  static Reply Word(uint16_t w) { return Reply{{uint8_t(w), uint8_t(w >> 8)}}; }

  std::string File(const std::string& name) const { return (dir / name).string(); }

  void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    ASSERT_TRUE(out.good());
  }
  static std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  Table BoardTable(bool bipolar) const { return kelsim::CalTable(*board, bipolar); }

  std::vector<kelsim::LogEntry> TableTransfers() const {
    std::vector<kelsim::LogEntry> out;
    for (const auto& e : Requests(board, RequestKind::BulkOut))
      if (e.endpoint == 0x02) out.push_back(e);
    return out;
  }
  // (wValue, wIndex) of every commit, oldest first.
  std::vector<std::pair<uint16_t, uint16_t>> Commits() const {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const auto& e : Sent(ReqCalCommit))
      if (e.kind == RequestKind::ControlOut) out.emplace_back(e.setup.wValue, e.setup.wIndex);
    return out;
  }
};

TEST_F(AdcCal, QueryAsksTheBoardOnce) {
  PlugCal();
  EXPECT_THAT(ADC_QueryCal(Slot), IsResult(0));
  const auto sent = Sent(ReqCalSupport);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].setup, (SetupPacket{0xC0, ReqCalSupport, 0, 0, 1}));

  struct Case {
    Reply answer;
    DWORD want;
  };
  for (const Case& c : {Case{Reply{{0x00}}, ERROR_NOT_SUPPORTED},
                        Case{Reply{{0xBB, 0xBB}}, 0},  // cut to the one byte asked for
                        Case{Reply{}, ERROR_NOT_SUPPORTED}, Case{Reply::Stall(), ERROR_GEN_FAILURE},
                        Case{Reply::Fail(ERROR_SEM_TIMEOUT), ERROR_SEM_TIMEOUT}}) {
    board->OnControl(ReqCalSupport, Direction::In, [c](auto&, auto) { return c.answer; });
    EXPECT_THAT(ADC_QueryCal(Slot), IsResult(c.want));
    if (c.want != 0) {
      EXPECT_THAT(ADC_SetCal(Slot, ":1TO1:"), IsResult(c.want)) << "nothing is uploaded then";
    }
  }
  EXPECT_TRUE(TableTransfers().empty());
  EXPECT_TRUE(BlockWrites().empty());
}

TEST_F(AdcCal, BoardsWithoutTheBulkEngineHaveNoTables) {
  PlugCal(kelsim::Speed::High, 0x8036);
  EXPECT_THAT(ADC_QueryCal(Slot), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_THAT(ADC_SetCal(Slot, ":1TO1:"), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_THAT(ADC_SetCalAndSave(Slot, ":AUTO:", File("t.cal").c_str()),
              IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_TRUE(board->Log().empty());
  EXPECT_FALSE(std::filesystem::exists(File("t.cal")));
}

struct SpeedCase {
  kelsim::Speed speed;
  uint16_t blockWords;
  size_t transfersPerPass;
};

void PrintTo(const SpeedCase& c, std::ostream* os) {
  *os << (c.speed == kelsim::Speed::High ? "high" : "full") << " speed";
}

class AdcCalSpeed : public AdcCal, public ::testing::WithParamInterface<SpeedCase> {};

// The first block goes twice, then every block once; each transfer is
// followed by its commit.
TEST_P(AdcCalSpeed, IdentityUploadsBothTablesInBlocksOfFourPackets) {
  const SpeedCase& c = GetParam();
  PlugCal(c.speed);
  std::vector<uint8_t> saved(20, 0x31);
  saved[16] = 0;
  SetBlock(saved);
  ASSERT_THAT(ADC_SetCal(Slot, ":1TO1:"), IsResult(0));

  const auto transfers = TableTransfers();
  ASSERT_EQ(transfers.size(), 2 * c.transfersPerPass);
  std::vector<std::pair<uint16_t, uint16_t>> pass{{0, c.blockWords}};
  for (uint32_t start = 0; start < Entries; start += c.blockWords)
    pass.emplace_back(uint16_t(start), c.blockWords);
  auto both = pass;
  both.insert(both.end(), pass.begin(), pass.end());
  EXPECT_EQ(Commits(), both);
  EXPECT_EQ(transfers[1].outData, transfers[0].outData);
  for (size_t i = 0; i < transfers.size(); ++i) {
    ASSERT_EQ(transfers[i].outData.size(), 2u * c.blockWords);
    EXPECT_EQ(transfers[i].outData[0] | transfers[i].outData[1] << 8,
              pass[i % c.transfersPerPass].first)
        << "transfer " << i;
  }
  // Request order: support query, block read, then per pass the work block
  // and the table; the saved block goes back at the end.
  std::vector<std::pair<uint8_t, RequestKind>> wire;
  for (const auto& e : board->Log()) {
    if (e.kind == RequestKind::BulkOut) wire.emplace_back(e.endpoint, e.kind);
    if (e.kind == RequestKind::ControlIn || e.kind == RequestKind::ControlOut)
      wire.emplace_back(e.setup.bRequest, e.kind);
  }
  EXPECT_EQ(wire[0], std::make_pair(ReqCalSupport, RequestKind::ControlIn));
  EXPECT_EQ(wire[1], std::make_pair(ReqReadConfig, RequestKind::ControlIn));
  EXPECT_EQ(wire[2], std::make_pair(ReqWriteConfig, RequestKind::ControlOut));
  EXPECT_EQ(wire[3], std::make_pair(uint8_t(0x02), RequestKind::BulkOut));
  EXPECT_EQ(wire[4], std::make_pair(ReqCalCommit, RequestKind::ControlOut));
  std::vector<uint8_t> bipolar(20, 0), unipolar(20, 0);
  bipolar[16] = 5;
  unipolar[16] = 1;
  EXPECT_EQ(BlockWrites(), (std::vector<std::vector<uint8_t>>{bipolar, unipolar, saved}));
  EXPECT_EQ(BoardTable(true), Identity());
  EXPECT_EQ(BoardTable(false), Identity());
}

INSTANTIATE_TEST_SUITE_P(BusSpeeds, AdcCalSpeed,
                         ::testing::Values(SpeedCase{kelsim::Speed::High, 1024, 65},
                                           SpeedCase{kelsim::Speed::Full, 128, 513}),
                         [](const auto& info) {
                           return info.param.speed == kelsim::Speed::High ? "High" : "Full";
                         });

TEST_F(AdcCal, NominalTableFromTheStoredReference) {
  PlugCal();
  struct Case {
    Reply eeprom;
    double R;
  };
  for (const Case& c : {Case{Word(0xFFFF), 65102.80704}, Case{Word(0), 65102.80704},
                        Case{Reply::Stall(), 65102.80704}, Case{Reply{{0x34}}, 65102.80704},
                        Case{Word(60000), 60000}}) {
    ReferenceWord(c.eeprom);
    board->ClearLog();
    ASSERT_THAT(ADC_SetCal(Slot, ":NORM:"), IsResult(0));
    const auto reads = Sent(ReqEEPROM);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].setup, (SetupPacket{0xC0, ReqEEPROM, 0x1DF2, 0, 2}));
    const Table t = BoardTable(false);
    EXPECT_EQ(BoardTable(true), t);
    for (size_t i = 0; i <= 66; ++i) ASSERT_EQ(t[i], 0) << i;
    if (c.R == 60000) {
      EXPECT_EQ(t[65087], 60000);
      continue;
    }
    EXPECT_EQ(t[67], 1);
    EXPECT_EQ(t[32768], 32743);  // (32768 - 66) / 65021 * R = 32743.14
    EXPECT_EQ(t[65087], 65103);
    EXPECT_EQ(t[65518], 65534);
    for (size_t i = 65519; i < Entries; ++i) ASSERT_EQ(t[i], 65535) << i;
  }
}

// On the simulated board the reference and ground read as the Part's board
// does, so the measured tables come out as the identity; the measurement
// blocks are those of a one-channel scan in range ±10 V, then 0-10 V.
TEST_F(AdcCal, AutoMeasuresReferenceAndGroundInBothRanges) {
  PlugCal(kelsim::Speed::Full);
  const std::string save = File("auto.cal");
  WriteFile(save, std::vector<uint8_t>(10, 0x55));
  ASSERT_THAT(ADC_SetCalAndSave(Slot, ":AUTO:", save.c_str()), IsResult(0));
  EXPECT_EQ(BoardTable(true), Identity());
  EXPECT_EQ(BoardTable(false), Identity());
  EXPECT_EQ(ReadFile(save), Bytes({Identity(), Identity()}));

  const auto writes = BlockWrites();
  // Per pass: work block, then per measurement the work block and the scan's.
  ASSERT_EQ(writes.size(), 11u);
  auto work = [](uint8_t range, uint8_t cal, uint8_t mode, uint8_t oversample) {
    std::vector<uint8_t> b(20, 0);
    b[0] = range;
    b[16] = cal;
    b[17] = mode;
    b[19] = oversample;
    return b;
  };
  EXPECT_EQ(writes[0], work(1, 5, 0, 0));
  EXPECT_EQ(writes[1], work(1, 7, 4, 127));
  EXPECT_EQ(writes[3], work(1, 5, 4, 127));
  EXPECT_EQ(writes[5], work(0, 1, 4, 127));
  EXPECT_EQ(writes[6], work(0, 3, 4, 127));
  EXPECT_EQ(writes[8], work(0, 1, 4, 127));
  std::vector<uint8_t> fresh(20, 0);
  fresh[18] = 0xF0;
  EXPECT_EQ(writes[10], fresh) << "the board's own block goes back";
  for (const auto& a : AcquireRequests())
    EXPECT_EQ(a, (AcquireRequest{0, 128, {5, 0, 0, 0}})) << "128 conversions of channel 0";
  EXPECT_EQ(TableTransfers().size(), 4 * 513u) << "identity and measured table per pass";
}

// Reference word 61105: the reference reads 65319 in ±10 V where (R +
// 65536) / 2 = 63320.5 was expected, and 65103 in 0-10 V: both within
// tolerance, and the bipolar entry at the reading is the exact half, which
// goes to the even 63320.
TEST_F(AdcCal, AutoScalesToTheStoredReferenceAndRoundsHalvesToEven) {
  PlugCal();
  ReferenceWord(Word(61105));
  ASSERT_THAT(ADC_SetCal(Slot, ":AUTO:"), IsResult(0));
  const Table bipolar = BoardTable(true);
  const Table unipolar = BoardTable(false);
  EXPECT_EQ(bipolar[65319], 63320);
  EXPECT_EQ(bipolar[32768], 32768);
  EXPECT_EQ(bipolar[0], 2012) << "(-32768 / 32551 * 61105 + 65536) / 2 = 2011.8";
  EXPECT_EQ(unipolar[65103], 61105);
  EXPECT_EQ(unipolar[0], 0);
  EXPECT_EQ(unipolar[65535], 61510) << "65535 / 65103 * 61105 = 61510.47";
}

TEST_F(AdcCal, AutoOutOfToleranceEndsWith13AndTheSaveFileIsStillReplaced) {
  PlugCal();
  ReferenceWord(Word(40000));  // expected 52768 in ±10 V, read 65319
  const std::string save = File("auto.cal");
  WriteFile(save, Bytes({Scrambled(1)}));
  std::vector<uint8_t> saved(20, 0x22);
  SetBlock(saved);
  EXPECT_THAT(ADC_SetCalAndSave(Slot, ":AUTO:", save.c_str()), IsResult(ERROR_INVALID_DATA));
  EXPECT_EQ(std::filesystem::file_size(save), 0u);
  EXPECT_EQ(BlockWrites().back(), saved);
  EXPECT_EQ(BoardBlock(), saved);
}

// Each measurement is the mean of a one-channel scan, held to 256 counts
// (ground) and 4096 counts (reference) of what its range expects. A ground
// 256 counts above 0 in 0-10 V passes and 257 fails; so does one 256 or 257
// counts below 0 V in ±10 V (0-10 V cannot read below 0). A reference that
// reads 61007 in 0-10 V (4095.8 below R = 65102.8) passes and 61006 fails. A
// ground whose samples swing 256 counts either side of its offset is judged
// by their mean, not by a sample.
TEST_F(AdcCal, AutoHoldsGroundAndReferenceToTheirTolerances) {
  constexpr double Unipolar = 10.0 / 65536;  // volts a count
  constexpr double Bipolar = 20.0 / 65536;
  constexpr double Reference = 9.9339;  // the board's nominal reference
  const struct {
    const char* what;
    kelsim::CalInputs inputs;
    uint32_t result;
  } cases[] = {
      {"ground +256", {.groundOffset = 256 * Unipolar}, 0},
      {"ground +257", {.groundOffset = 257 * Unipolar}, ERROR_INVALID_DATA},
      {"ground -256 in +-10 V", {.groundOffset = -256 * Bipolar}, 0},
      {"ground -257 in +-10 V", {.groundOffset = -257 * Bipolar}, ERROR_INVALID_DATA},
      {"reference at 61007", {.referenceOffset = 61007 * Unipolar - Reference}, 0},
      {"reference at 61006", {.referenceOffset = 61006 * Unipolar - Reference}, ERROR_INVALID_DATA},
      {"noisy ground", {.groundOffset = 256 * Unipolar, .groundNoise = 256 * Unipolar}, 0},
  };
  PlugCal();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(kelsim::SetCalInputs(*board, c.inputs));
    EXPECT_THAT(ADC_SetCal(Slot, ":AUTO:"), IsResult(c.result));
  }
}

TEST_F(AdcCal, OneTableFileGoesOnceWhereTheBoardsBlockPoints) {
  PlugCal();
  const std::string path = File("trim.cal");
  const Table t = Scrambled(7);
  WriteFile(path, Bytes({t}));
  std::vector<uint8_t> saved(20, 0);
  saved[16] = 4;  // the bipolar table
  SetBlock(saved);
  const std::string save = File("copy.cal");
  ASSERT_THAT(ADC_SetCalAndSave(Slot, path.c_str(), save.c_str()), IsResult(0));
  EXPECT_EQ(TableTransfers().size(), 65u);
  EXPECT_EQ(BoardTable(true), t);
  EXPECT_EQ(BoardTable(false), Identity());
  EXPECT_EQ(BlockWrites(), std::vector<std::vector<uint8_t>>{saved}) << "only the restore";
  EXPECT_EQ(ReadFile(save), ReadFile(path));
}

TEST_F(AdcCal, TwoTableFileFillsBipolarThenUnipolar) {
  PlugCal();
  const std::string path = File("two.cal");
  const Table bipolar = Scrambled(1);
  const Table unipolar = Scrambled(2);
  std::vector<uint8_t> bytes = Bytes({bipolar, unipolar});
  bytes.push_back(0xEE);  // past two tables: never read
  WriteFile(path, bytes);
  const std::string save = File("copy.cal");
  ASSERT_THAT(ADC_SetCalAndSave(Slot, path.c_str(), save.c_str()), IsResult(0));
  EXPECT_EQ(BoardTable(true), bipolar);
  EXPECT_EQ(BoardTable(false), unipolar);
  EXPECT_EQ(ReadFile(save), Bytes({bipolar, unipolar}));
  const auto writes = BlockWrites();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0][0], 1);
  EXPECT_EQ(writes[0][16], 5);
  EXPECT_EQ(writes[1][0], 0);
  EXPECT_EQ(writes[1][16], 1);
}

// The file is read whole before the save file is created: naming one file
// for both leaves the user's tables in it.
TEST_F(AdcCal, SameFileAsSourceAndSaveKeepsItsTables) {
  PlugCal();
  for (size_t tables : {1u, 2u}) {
    const std::string path = File("same" + std::to_string(tables) + ".cal");
    std::vector<Table> content{Scrambled(3)};
    if (tables == 2) content.push_back(Scrambled(4));
    WriteFile(path, Bytes(content));
    ASSERT_THAT(ADC_SetCalAndSave(Slot, path.c_str(), path.c_str()), IsResult(0));
    EXPECT_EQ(ReadFile(path), Bytes(content));
    EXPECT_EQ(BoardTable(false), content.back()) << "the last table is the unipolar one";
  }
}

// Only a regular file is a table file: a folder, a pipe or a device is
// refused as a missing file is, without waiting on it or reading it.
TEST_F(AdcCal, NamesThatUploadNothing) {
  PlugCal();
  const std::string shortFile = File("short.cal");
  WriteFile(shortFile, std::vector<uint8_t>(TableBytes - 1, 1));
  const std::string fifo = File("pipe.cal");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = File("zero.cal");
  std::filesystem::create_symlink("/dev/zero", zero);
  struct Case {
    std::string name;
    DWORD want;
  };
  for (const Case& c : {Case{shortFile, ERROR_HANDLE_EOF}, Case{":auto:", ERROR_MOD_NOT_FOUND},
                        Case{":", ERROR_MOD_NOT_FOUND}, Case{File("none.cal"), ERROR_FILE_NOT_FOUND},
                        Case{dir.string(), ERROR_FILE_NOT_FOUND},
                        Case{fifo, ERROR_FILE_NOT_FOUND}, Case{zero, ERROR_FILE_NOT_FOUND}}) {
    board->ClearLog();
    EXPECT_THAT(ADC_SetCal(Slot, c.name.c_str()), IsResult(c.want)) << c.name;
    EXPECT_TRUE(TableTransfers().empty()) << c.name;
  }
}

// A name that is refused (126) is refused before the save file is opened:
// an existing one keeps its tables, and nothing reaches the board.
TEST_F(AdcCal, UnknownBuiltInNameLeavesTheSaveFileAndTheBoardAlone) {
  PlugCal();
  const std::string save = File("s.cal");
  const std::vector<uint8_t> kept = Bytes({Scrambled(7)});
  WriteFile(save, kept);
  SetBlock(std::vector<uint8_t>(20, 0x44));
  for (const char* name : {":NOPE:", ":auto:", ":"}) {
    EXPECT_THAT(ADC_SetCalAndSave(Slot, name, save.c_str()), IsResult(ERROR_MOD_NOT_FOUND))
        << name;
  }
  EXPECT_EQ(ReadFile(save), kept);
  EXPECT_TRUE(BlockWrites().empty());
  EXPECT_TRUE(TableTransfers().empty());
  EXPECT_THAT(ADC_SetCalAndSave(Slot, ":NONE!", File("new.cal").c_str()),
              IsResult(ERROR_MOD_NOT_FOUND));
  EXPECT_FALSE(std::filesystem::exists(File("new.cal")));
}

// A failed read of the board's block, a table file that is too short and a
// save file that cannot be created all end the call before the board or the
// save file change.
TEST_F(AdcCal, FailuresBeforeTheUploadChangeNothing) {
  PlugCal();
  const std::string save = File("keep.cal");
  const std::vector<uint8_t> kept = Bytes({Scrambled(5)});
  WriteFile(save, kept);
  const std::string shortFile = File("short.cal");
  WriteFile(shortFile, std::vector<uint8_t>(100, 1));

  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 5, ReqReadConfig));
  EXPECT_THAT(ADC_SetCalAndSave(Slot, ":1TO1:", save.c_str()), IsResult(ERROR_HANDLE_EOF));
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Fail, 31, 0, ReqReadConfig));
  EXPECT_THAT(ADC_SetCalAndSave(Slot, ":1TO1:", save.c_str()), IsResult(ERROR_GEN_FAILURE));
  EXPECT_THAT(ADC_SetCalAndSave(Slot, shortFile.c_str(), save.c_str()),
              IsResult(ERROR_HANDLE_EOF));
  EXPECT_EQ(ReadFile(save), kept);
  EXPECT_THAT(ADC_SetCalAndSave(Slot, ":1TO1:", File("no/such/dir.cal").c_str()),
              IsResult(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(BlockWrites().empty());
  EXPECT_TRUE(TableTransfers().empty());
}

// A save file must be a regular file or a new one: a pipe would take a table
// only while someone reads it, a device is no file. Either is refused as a
// missing folder is, at once, before the board or the name is touched; a
// link is written through to its file.
TEST_F(AdcCal, ASaveFileThatIsNoRegularFileIsRefusedUntouched) {
  PlugCal();
  const std::string fifo = File("pipe.cal");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/null", File("null-link.cal"));
  std::filesystem::create_directory(File("folder.cal"));
  for (const std::string& save : {fifo, std::string("/dev/null"), File("null-link.cal"),
                                  File("folder.cal")}) {
    SCOPED_TRACE(save);
    // A pipe opened the blocking way would wait for a reader: one comes
    // after the deadline, so the test fails instead of hanging.
    auto call = std::async(std::launch::async,
                           [&] { return ADC_SetCalAndSave(Slot, ":1TO1:", save.c_str()); });
    int reader = -1;
    const uint32_t result =
        kel_test::WaitEnded(call, [&] { reader = open(save.c_str(), O_RDONLY | O_NONBLOCK); });
    if (reader >= 0) close(reader);
    EXPECT_THAT(result, IsResult(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(BlockWrites().empty());
    EXPECT_TRUE(TableTransfers().empty());
  }
  EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);

  WriteFile(File("kept.cal"), {1, 2, 3});
  std::filesystem::create_symlink("kept.cal", File("link.cal"));
  ASSERT_THAT(ADC_SetCalAndSave(Slot, ":1TO1:", File("link.cal").c_str()), IsResult(0));
  EXPECT_TRUE(std::filesystem::is_symlink(File("link.cal")));
  EXPECT_EQ(ReadFile(File("kept.cal")), Bytes({Identity(), Identity()}));
}

// The call stops at the first upload that fails and returns that transfer's
// code; the slot stays in use.
TEST_F(AdcCal, StopsAtTheFirstFailedUpload) {
  PlugCal();
  std::vector<uint8_t> saved(20, 0x11);
  SetBlock(saved);
  Fault f = FaultOn(RequestKind::BulkOut, Fault::Action::Fail, ERROR_SEM_TIMEOUT);
  f.nth = 70;  // in the second pass
  board->InjectFault(f);
  EXPECT_THAT(ADC_SetCal(Slot, ":1TO1:"), IsResult(ERROR_SEM_TIMEOUT));
  EXPECT_EQ(TableTransfers().size(), 70u);
  EXPECT_EQ(BlockWrites().back(), saved);
  EXPECT_EQ(SlotPID(Slot), 0x8040u);

  board->ClearLog();
  f.nth = 3;
  f.error = ERROR_GEN_FAILURE;
  board->InjectFault(f);
  EXPECT_THAT(ADC_SetCalAndSave(Slot, ":NORM:", File("n.cal").c_str()),
              IsResult(ERROR_GEN_FAILURE));
  EXPECT_EQ(TableTransfers().size(), 3u);
  EXPECT_EQ(std::filesystem::file_size(File("n.cal")), 0u) << "no table was uploaded whole";

  // A work block the board refuses would send the table to the other one.
  board->ClearLog();
  board->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, 31, 0, ReqWriteConfig));
  EXPECT_THAT(ADC_SetCal(Slot, ":1TO1:"), IsResult(ERROR_GEN_FAILURE));
  EXPECT_TRUE(TableTransfers().empty());
  EXPECT_EQ(BlockWrites().back(), saved);

  board->ClearLog();
  f.nth = 1;
  f.action = Fault::Action::Unplug;
  board->InjectFault(f);
  EXPECT_THAT(ADC_SetCal(Slot, ":1TO1:"), IsResult(ERROR_DEVICE_REMOVED));
  EXPECT_EQ(TableTransfers().size(), 1u);
}

// A transfer that moves part of a block advances by the whole packets it
// moved and sends the rest again; transfers that keep moving less than a
// packet end the call with 38.
TEST_F(AdcCal, ShortTransfersResendOrGiveUp) {
  PlugCal();
  Fault f = FaultOn(RequestKind::BulkOut, Fault::Action::Short, 0, 600);  // 300 words: 1 packet
  f.nth = 5;
  board->InjectFault(f);
  ASSERT_THAT(ADC_SetCal(Slot, ":NORM:"), IsResult(0));
  const auto commits = Commits();
  EXPECT_EQ(commits[4], std::make_pair(uint16_t(3072), uint16_t(1024)));
  EXPECT_EQ(commits[5], std::make_pair(uint16_t(3328), uint16_t(1024)));
  EXPECT_EQ(TableTransfers().size(), 2 * 65u + 1);
  const Table norm = BoardTable(true);
  EXPECT_EQ(norm[65087], 65103) << "every entry arrived once the call ended";
  EXPECT_EQ(BoardTable(false), norm);

  board->ClearLog();
  f = FaultOn(RequestKind::BulkOut, Fault::Action::Short, 0, 511);  // not one packet
  f.nth = 3;
  f.times = 1000;
  board->InjectFault(f);
  EXPECT_THAT(ADC_SetCal(Slot, ":1TO1:"), IsResult(ERROR_HANDLE_EOF));
  EXPECT_EQ(TableTransfers().size(), 2u + 8u);
  board->ClearFaults();
}

// The process may write no file past a few bytes, so the first table's
// append fails part way.
TEST_F(AdcCal, ASaveFileThatCannotTakeATableEndsTheCall) {
  PlugCal();
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit small{1000, limit.rlim_max};
  const auto signal = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const uint32_t result = ADC_SetCalAndSave(Slot, ":1TO1:", File("big.cal").c_str());
  setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, signal);
  EXPECT_THAT(result, IsResult(ERROR_GEN_FAILURE));
  EXPECT_EQ(TableTransfers().size(), 65u) << "the second pass never starts";
  EXPECT_EQ(std::filesystem::file_size(File("big.cal")), 1000u);
}

// Names come from caller memory: one that cannot be read fails the call
// before anything changes.
TEST_F(AdcCal, UnreadableNames) {
  PlugCal();
  const long page = sysconf(_SC_PAGESIZE);
  auto* mem = static_cast<char*>(
      mmap(nullptr, size_t(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(mprotect(mem + page, size_t(page), PROT_NONE), 0);
  // ":1TO1:" right before the page that cannot be read is read whole.
  char* edge = mem + page - 7;
  std::memcpy(edge, ":1TO1:", 7);
  EXPECT_THAT(ADC_SetCal(Slot, edge), IsResult(0));
  board->ClearLog();
  edge[6] = 'x';  // no terminating zero before the bad page
  EXPECT_THAT(ADC_SetCal(Slot, edge), IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_THAT(ADC_SetCal(Slot, nullptr), IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_THAT(ADC_SetCalAndSave(Slot, ":1TO1:", edge), IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_TRUE(BlockWrites().empty());
  EXPECT_TRUE(TableTransfers().empty());
  munmap(mem, size_t(2 * page));
}

TEST_F(AdcCal, InitializeWritesTheBlockThenCalibrates) {
  PlugCal();
  std::vector<uint8_t> block(20, 0x12);
  uint32_t size = 20;
  ASSERT_THAT(ADC_Initialize(Slot, block.data(), &size, ":1TO1:"), IsResult(0));
  EXPECT_EQ(BlockWrites().front(), block);
  EXPECT_EQ(BlockWrites().back(), block) << "the calibration puts it back";
  EXPECT_EQ(TableTransfers().size(), 130u);

  board->ClearLog();
  uint32_t zero = 0;
  EXPECT_THAT(ADC_Initialize(Slot, block.data(), &zero, nullptr), IsResult(0));
  EXPECT_TRUE(board->Log().empty()) << "size 0 and no name: nothing to do";

  uint32_t small = 19;
  EXPECT_THAT(ADC_Initialize(Slot, block.data(), &small, ":1TO1:"),
              IsResult(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(small, 20u);
  EXPECT_TRUE(TableTransfers().empty());
  EXPECT_THAT(ADC_Initialize(Slot, block.data(), nullptr, nullptr), IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_THAT(ADC_Initialize(Slot, nullptr, nullptr, ":NOPE:"), IsResult(ERROR_MOD_NOT_FOUND));
  EXPECT_THAT(ADC_Initialize(7, nullptr, nullptr, ":1TO1:"), IsResult(ERROR_FILE_NOT_FOUND))
      << "the calibration's own device check";
}

}  // namespace
}  // namespace kelbus_test
