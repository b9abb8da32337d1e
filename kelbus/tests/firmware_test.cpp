// Firmware download into bare controllers through the export: the list,
// the requests on the wire, the board that comes back, and the failures.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hex_record.h"
#include "kelsim/loader_board.h"
#include "result_code.h"
#include "sim_fixture.h"
#include "win/base.h"

namespace kelbus_test {
namespace {

namespace fs = std::filesystem;
using kelsim::Fault;
using kelsim::RequestKind;
using kelsim::Transport;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t ReqLoad = 0xA0;
constexpr uint16_t CPUReset = 0xE600;

// Lower-case digits: the library reads either case.
std::string Record(uint8_t type, uint16_t addr, const Bytes& data) {
  return HexRecord(type, addr, data, true);
}

// The USB device descriptor an image carries: its product ID decides what
// the controller becomes.
Bytes Descriptor(uint16_t pid) {
  return {18, 1, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, 0x00, 0x00, uint8_t(pid), uint8_t(pid >> 8),
          0x00, 0x01, 1, 2, 3, 1};
}

struct Chunk {
  uint16_t addr;
  Bytes data;
};

// Code at 0, the descriptor at 0x0100.
std::vector<Chunk> Image(uint16_t pid) {
  return {{0x0000, {0x02, 0x00, 0x80}}, {0x0100, Descriptor(pid)}, {0x0080, {0x80, 0xFE}}};
}

std::string HexText(const std::vector<Chunk>& image) {
  std::string text;
  for (const Chunk& c : image) text += Record(0, c.addr, c.data) + "\r\n";
  return text + ":00000001FF\r\n";
}

class FirmwareDownload : public SimBus {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelbus-fw-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    fs::remove_all(dir);
    SimBus::TearDown();
  }

  std::string File(const std::string& name, const std::string& text) {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  BoardPtr Bare(uint16_t pid) { return Plug(pid, Transport::Loader); }

  // The download's writes as (wValue, data), oldest first; every one is a
  // vendor OUT 0xA0 with wIndex 0 and the header the loader driver takes.
  static std::vector<std::pair<uint16_t, Bytes>> Writes(const BoardPtr& board) {
    std::vector<std::pair<uint16_t, Bytes>> out;
    for (const auto& e : board->Log()) {
      EXPECT_EQ(e.kind, RequestKind::ControlOut);
      EXPECT_EQ(e.setup.bmRequestType, 0x40);
      EXPECT_EQ(e.setup.bRequest, ReqLoad);
      EXPECT_EQ(e.setup.wIndex, 0);
      const auto n = uint16_t(e.outData.size());
      EXPECT_EQ(e.header, CyHeader(0x40, ReqLoad, e.setup.wValue, 0, n, 0, 38, n));
      out.emplace_back(e.setup.wValue, e.outData);
    }
    return out;
  }

  static std::vector<std::pair<uint16_t, Bytes>> Download(const std::vector<Chunk>& image) {
    std::vector<std::pair<uint16_t, Bytes>> out{{CPUReset, {1}}};
    for (const Chunk& c : image) out.emplace_back(c.addr, c.data);
    out.emplace_back(CPUReset, Bytes{0});
    return out;
  }

  // The plugged boards' product IDs on the CyUSB class, in plug order.
  std::vector<uint16_t> Products() const {
    std::vector<uint16_t> pids;
    for (const auto& b : bus.Boards())
      if (b->Config().transport == Transport::CyUsb3) pids.push_back(b->Pid());
    return pids;
  }

  uint32_t Upload(const std::string& list) {
    SetLastError(0xDEAD);
    return Kelbus_UploadZembraFirmwaresByPID(list.c_str());
  }

  fs::path dir;
};

// The CPU is held, the image goes in in file order, the CPU is let run, and
// the board comes back as the image's product, which the scan then finds.
TEST_F(FirmwareDownload, LoadsTheImageWhileTheCPUIsHeldThenTheBoardComesBackAsItsProduct) {
  auto bare = Bare(0x8045);
  const uint64_t serial = bare->Serial();
  const std::string fw = File("fw.hex", HexText(Image(0x8045)));
  EXPECT_EQ(Upload("8045=" + fw), 1u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(Writes(bare), Download(Image(0x8045)));
  EXPECT_FALSE(bare->Plugged());
  ASSERT_EQ(Products(), (std::vector<uint16_t>{0x8045}));
  EXPECT_EQ(bus.Boards()[0]->Serial(), serial);
  EXPECT_EQ(GetDevices(), 1u);
  EXPECT_EQ(SlotPID(0), 0x8045u);
}

// Every controller whose product ID the list names, and no other; the
// product ID counts in its low 15 bits on both sides.
TEST_F(FirmwareDownload, EveryListedControllerOnlyThoseListed) {
  auto a = Bare(0x8045);
  auto b = Bare(0x0003);
  auto unlisted = Bare(0x8040);
  const std::string fa = File("a.hex", HexText(Image(0x8045)));
  const std::string fb = File("b.hex", HexText(Image(0x8003)));
  EXPECT_EQ(Upload("18045=" + fa + "\n8003=" + fb), 2u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(Writes(a), Download(Image(0x8045)));
  EXPECT_EQ(Writes(b), Download(Image(0x8003)));
  EXPECT_TRUE(unlisted->Log().empty());
  EXPECT_TRUE(unlisted->Plugged());
  EXPECT_EQ(Products(), (std::vector<uint16_t>{0x8045, 0x8003}));
}

struct ListCase {
  const char* what;
  std::string list;  // "{A}" and "{B}" stand for two valid files' names
  int loaded;        // 0: nothing, 1: file A, 2: file B
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.what; }

class FirmwareList : public FirmwareDownload, public ::testing::WithParamInterface<ListCase> {};

// File A makes the board an 8045, file B an 8046, so the board that comes
// back names the file that was loaded.
TEST_P(FirmwareList, LinesThatCountAndLinesPassedOver) {
  auto bare = Bare(0x8045);
  std::string list = GetParam().list;
  const std::string a = File("a.hex", HexText(Image(0x8045)));
  const std::string b = File("b.hex", HexText(Image(0x8046)));
  for (auto [mark, name] : {std::pair{std::string("{A}"), a}, std::pair{std::string("{B}"), b}})
    for (size_t at = 0; (at = list.find(mark, at)) != std::string::npos; at += name.size())
      list.replace(at, mark.size(), name);
  const int loaded = GetParam().loaded;
  EXPECT_EQ(Upload(list), loaded != 0 ? 1u : 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_SUCCESS));
  if (loaded == 0) {
    EXPECT_TRUE(bare->Log().empty());
    EXPECT_TRUE(Products().empty());
  } else {
    EXPECT_EQ(Products(), (std::vector<uint16_t>{uint16_t(loaded == 1 ? 0x8045 : 0x8046)}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirmwareList,
    ::testing::Values(
        ListCase{"one line without a line end", "8045={A}", 1},
        ListCase{"comments, empty and bad lines load nothing",
                 ";8045={A}\r\n\r\n8045=\r\n={A}\r\n80G5={A}\r\n8045{A}\r\n", 0},
        ListCase{"the last line for an ID wins", "8045={A}\n8045={B}\n", 2},
        ListCase{"another ID and a 0x prefix pass over, CR line ends",
                 "8040={B}\r0x8045={B}\r8045={A}\r", 1},
        ListCase{"a missing file is passed over, the earlier line counts",
                 "8045={A}\n8045=/nonexistent/fw.hex\n", 1},
        ListCase{"a name containing '='", "8045={A}=\n", 0}));

// A product's file is read only when one of its bare controllers waits,
// and only down to the line that wins for it: damaged files on other lines
// are never read, so they report nothing.
TEST_F(FirmwareDownload, OnlyTheWinningFileOfAWaitingProductIsRead) {
  auto bare = Bare(0x8045);
  // At the size cap, its second record's checksum wrong.
  const std::string damaged =
      File("damaged.hex", Record(0, 0, {1, 2, 3}) + "\r\n:0300300002337AFF\r\n");
  fs::resize_file(damaged, size_t{4} << 20);
  std::string list;
  for (int i = 0; i < 200; ++i) list += "8046=" + damaged + "\n8045=" + damaged + "\n";
  list += "8045=" + File("a.hex", HexText(Image(0x8045))) + "\n";
  EXPECT_EQ(Upload(list), 1u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(Writes(bare), Download(Image(0x8045)));
  EXPECT_EQ(Products(), (std::vector<uint16_t>{0x8045}));
}

// A data record of no bytes is well formed: the image loads, and the empty
// record sends nothing.
TEST_F(FirmwareDownload, AnImageWithAnEmptyDataRecordLoadsWithoutAWriteForIt) {
  auto bare = Bare(0x8045);
  const std::vector<Chunk> image = Image(0x8045);
  std::string text = Record(0, image[0].addr, image[0].data) + "\r\n" + Record(0, 0x0040, {}) +
                     "\r\n" + HexText({image[1], image[2]});
  EXPECT_EQ(Upload("8045=" + File("fw.hex", text)), 1u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(Writes(bare), Download(image));
  EXPECT_EQ(Products(), (std::vector<uint16_t>{0x8045}));
}

// Firmware files are regular files of a bounded size; anything else is a
// line passed over, and reading it never blocks.
TEST_F(FirmwareDownload, OnlyRegularFilesOfBoundedSizeAreRead) {
  auto bare = Bare(0x8045);
  const std::string fifo = (dir / "fifo.hex").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = File("big.hex", HexText(Image(0x8045)));
  fs::resize_file(big, size_t{5} << 20);
  const std::string text = "8045=" + dir.string() + "\n8045=" + fifo + "\n8045=" + big + "\n";
  EXPECT_EQ(Upload(text), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_SUCCESS));
  EXPECT_TRUE(bare->Log().empty());
}

// A damaged file is refused whole with 13 and nothing of it is sent; the
// list's other lines still load.
TEST_F(FirmwareDownload, ADamagedFileIsRefusedWithNothingSent) {
  auto damaged = Bare(0x8045);
  auto good = Bare(0x8003);
  const std::string bad = File("bad.hex", Record(0, 0, {1, 2, 3}) + "\r\n:0300300002337AFF\r\n");
  const std::string fine = File("fine.hex", HexText(Image(0x8003)));
  EXPECT_EQ(Upload("8045=" + bad + "\n8003=" + fine), 1u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_DATA));
  EXPECT_TRUE(damaged->Log().empty());
  EXPECT_TRUE(damaged->Plugged());
  EXPECT_EQ(Writes(good), Download(Image(0x8003)));
}

// The end record ends the image: a record after it, even one that would not
// parse, is neither sent nor read.
TEST_F(FirmwareDownload, NothingAfterTheEndRecordIsLoaded) {
  auto bare = Bare(0x8045);
  const std::string text = HexText(Image(0x8045)) + Record(0, 0x0000, {0xFF, 0xFF, 0xFF}) +
                           "\r\nsigned by the build\r\n";
  EXPECT_EQ(Upload("8045=" + File("fw.hex", text)), 1u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(Writes(bare), Download(Image(0x8045)));
}

// A record that runs past the controller's 64 KB refuses the image with 13
// before anything reaches the board, the records before it included.
TEST_F(FirmwareDownload, AnImageRunningPastTheControllersMemoryIsRefusedWithNothingSent) {
  auto bare = Bare(0x8045);
  std::vector<Chunk> image = Image(0x8045);
  image.push_back({0xFFF0, Bytes(32, 0xAA)});
  EXPECT_EQ(Upload("8045=" + File("fw.hex", HexText(image))), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_DATA));
  EXPECT_TRUE(bare->Log().empty());
  EXPECT_TRUE(bare->Plugged());
}

struct ExtendedAddressCase {
  const char* what;
  uint8_t type;  // 02 segment, 04 upper 16 bits
  Bytes address;
  bool loads;
};

void PrintTo(const ExtendedAddressCase& c, std::ostream* os) { *os << c.what; }

class FirmwareExtendedAddress : public FirmwareDownload,
                                public ::testing::WithParamInterface<ExtendedAddressCase> {};

// An extended-address record moves the data records after it. The
// controller's 64 KB take only an address of 0; any other image is refused
// with 13 before anything reaches the board, since its data would land
// wrapped onto low memory.
TEST_P(FirmwareExtendedAddress, OnlyAnAddressOfZeroLoads) {
  auto bare = Bare(0x8045);
  const std::vector<Chunk> image = Image(0x8045);
  const std::string text = Record(0, image[0].addr, image[0].data) + "\r\n" +
                           Record(GetParam().type, 0, GetParam().address) + "\r\n" +
                           HexText({image[1], image[2]});
  const bool loads = GetParam().loads;
  EXPECT_EQ(Upload("8045=" + File("fw.hex", text)), loads ? 1u : 0u);
  EXPECT_THAT(GetLastError(), IsResult(loads ? ERROR_SUCCESS : ERROR_INVALID_DATA));
  if (loads) {
    EXPECT_EQ(Writes(bare), Download(image));
  } else {
    EXPECT_TRUE(bare->Log().empty());
    EXPECT_TRUE(bare->Plugged());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirmwareExtendedAddress,
    ::testing::Values(ExtendedAddressCase{"linear 0", 4, {0x00, 0x00}, true},
                      ExtendedAddressCase{"segment 0", 2, {0x00, 0x00}, true},
                      ExtendedAddressCase{"linear 0x0001, 64 KB up", 4, {0x00, 0x01}, false},
                      ExtendedAddressCase{"linear 0x8000", 4, {0x80, 0x00}, false},
                      ExtendedAddressCase{"segment 0x1000, 64 KB up", 2, {0x10, 0x00}, false},
                      ExtendedAddressCase{"segment 0x0001, 16 bytes up", 2, {0x00, 0x01}, false},
                      ExtendedAddressCase{"linear without its two bytes", 4, {}, false},
                      ExtendedAddressCase{"linear of three bytes", 4, {0x00, 0x00, 0x00}, false}));

struct WriteFaultCase {
  const char* what;
  uint32_t nth;  // which 0xA0 write of the download fails
  uint32_t error;
};

void PrintTo(const WriteFaultCase& c, std::ostream* os) { *os << c.what; }

class FirmwareWriteFault : public FirmwareDownload,
                           public ::testing::WithParamInterface<WriteFaultCase> {};

// A write that fails during the image (or the release) ends that board's
// download with its CPU held: it is not counted, nothing after the failed
// write is sent, and the failure's code is the last error. The next
// controller is still loaded.
TEST_P(FirmwareWriteFault, StopsTheBoardWithItsCPUHeld) {
  auto failing = Bare(0x8045);
  auto next = Bare(0x8003);
  Fault f = FaultOn(RequestKind::ControlOut, Fault::Action::Fail, GetParam().error, 0, ReqLoad);
  f.nth = GetParam().nth;
  failing->InjectFault(f);
  const std::string a = File("a.hex", HexText(Image(0x8045)));
  const std::string b = File("b.hex", HexText(Image(0x8003)));
  EXPECT_EQ(Upload("8045=" + a + "\n8003=" + b), 1u);
  EXPECT_THAT(GetLastError(), IsResult(GetParam().error));
  auto sent = Download(Image(0x8045));
  sent.resize(GetParam().nth);
  EXPECT_EQ(Writes(failing), sent);
  EXPECT_TRUE(failing->Model<kelsim::LoaderModel>()->HeldInReset());
  EXPECT_TRUE(failing->Plugged());
  EXPECT_EQ(Products(), (std::vector<uint16_t>{0x8003}));
  EXPECT_EQ(Writes(next), Download(Image(0x8003)));
}

INSTANTIATE_TEST_SUITE_P(Table, FirmwareWriteFault,
                         ::testing::Values(WriteFaultCase{"first chunk stalls", 2, 31},
                                           WriteFaultCase{"last chunk times out", 4, 121},
                                           WriteFaultCase{"release fails", 5, 1167}));

// A controller that will not hold its CPU is passed over without a report.
TEST_F(FirmwareDownload, AControllerWhoseResetWriteFailsIsPassedOver) {
  auto bare = Bare(0x8045);
  bare->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, 31, 0, ReqLoad));
  EXPECT_EQ(Upload("8045=" + File("fw.hex", HexText(Image(0x8045)))), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_SUCCESS));
  EXPECT_EQ(Writes(bare).size(), 1u);
  EXPECT_TRUE(Products().empty());
}

TEST_F(FirmwareDownload, AListThatCannotBeReadEndsTheRun) {
  Bare(0x8045);
  SetLastError(0);
  EXPECT_EQ(Kelbus_UploadZembraFirmwaresByPID(nullptr), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INTERNAL_ERROR));
}

TEST(FirmwareExports, TheOldUploadIsNotSupported) {
  EXPECT_EQ(Kelbus_UploadFirmware(), ERROR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace kelbus_test
