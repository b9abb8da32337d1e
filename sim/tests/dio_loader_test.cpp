// The digital-I/O model's one-bit write and stream pipes, and the bare
// controller: its fixed fields, and what it becomes once its image runs.
// (The digital-I/O requests' fixed fields are in firmware_fields_test.cpp.)
#include "kelsim/kelsim_env.h"
#include "kelsim/loader_board.h"
#include "kelsim/products.h"
#include "sim_fixture.h"

namespace {

using namespace simtest;
using Bytes = std::vector<uint8_t>;

Bytes Zeros(size_t n) { return Bytes(n, 0); }

class DioModelTest : public BusTest {};

// Without the record's flag the one-bit write stalls.
TEST_F(DioModelTest, OneBitWriteNeedsTheRecordsFlag) {
  auto board = bus().Plug({.pid = 0x8001});
  Handle h(OpenPath(board->Path()));
  EXPECT_EQ(CyControl(h.get(), 0x40, 0x10, 1, 3, {}).error, 31u);
  board->SetPnpData({14, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(CyControl(h.get(), 0x40, 0x10, 1, 3, {}).error, 31u) << "the flag lies past the size";
}

// The reading stream counts samples while its clock runs; writes reach the
// writing stream only.
TEST_F(DioModelTest, StreamPipesFollowTheOpenStreamAndItsClock) {
  auto board = bus().Plug({.pid = 0x800C});
  auto dio = board->Model<kelsim::DioModel>();
  Handle h(OpenPath(board->Path()));
  EXPECT_EQ(CyBulk(h.get(), 0x02, Zeros(4)).error, 31u) << "no writing stream";
  ASSERT_TRUE(CyControl(h.get(), 0x40, 0xBC, 0, 0, {}).ok);
  ASSERT_TRUE(CyControl(h.get(), 0x40, 0xBD, 0, 0, {2, 0x10, 0, 0x9E, 0xFC}).ok);
  EXPECT_EQ(dio->Clocks(), (kelsim::DioClocks{2, 0x0010, 0xFC9E}));
  EXPECT_EQ(CyBulk(h.get(), 0x86, Zeros(4), 1).error, ERROR_SEM_TIMEOUT) << "read clock off";
  ASSERT_TRUE(CyControl(h.get(), 0x40, 0xBD, 0, 0, {1, 0, 0, 0x9E, 0xFC}).ok);
  Result r = CyBulk(h.get(), 0x86, Zeros(6));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data, (Bytes{0, 0, 1, 0, 2, 0}));
  EXPECT_EQ(CyBulk(h.get(), 0x86, Zeros(2)).data, (Bytes{3, 0}));
  ASSERT_TRUE(CyControl(h.get(), 0x40, 0xBB, 0, 0, {}).ok);
  ASSERT_TRUE(CyBulk(h.get(), 0x02, {1, 2, 3}).ok);
  EXPECT_EQ(dio->TakeStreamed(), (Bytes{1, 2, 3}));
}

// ---- The bare controller ---------------------------------------------------

Bytes Descriptor(uint16_t pid) {
  return {18, 1, 0, 2, 0xFF, 0xFF, 0xFF, 64, 0, 0, uint8_t(pid), uint8_t(pid >> 8), 0, 1, 1, 2, 3, 1};
}

class Loader : public BusTest {
 protected:
  std::shared_ptr<kelsim::UsbBoard> Bare(uint16_t pid) {
    kelsim::BoardConfig c{.pid = pid, .transport = kelsim::Transport::Loader, .fw20 = true};
    c.channels[2] = {.volts = 1.5};
    return bus().Plug(c);
  }
  static Result Load(HANDLE h, uint16_t addr, Bytes data) {
    return CyControl(h, 0x40, 0xA0, addr, 0, std::move(data));
  }
};

TEST_F(Loader, ListedUnderTheLoaderClassWithItsProductIDInThePath) {
  auto bare = Bare(0x0045);
  EXPECT_EQ(bus().InterfacePaths(CyUSBInterfaceGUID).size(), 0u);
  const auto paths = bus().InterfacePaths(CyUSBLoaderGUID);
  ASSERT_EQ(paths, (std::vector<std::string>{bare->Path()}));
  EXPECT_NE(paths[0].find("pid_0045"), std::string::npos);
  EXPECT_EQ(bare->Model<kelsim::DioModel>(), nullptr) << "no product's models";
}

// Released after being held, the image's descriptor decides the product:
// the controller leaves and that board comes, with its serial and settings.
TEST_F(Loader, ReleasedImageComesBackAsItsProduct) {
  auto bare = Bare(0x0045);
  auto loader = bare->Model<kelsim::LoaderModel>();
  ASSERT_NE(loader, nullptr);
  EXPECT_TRUE(loader->HeldInReset()) << "held at power-up";
  Handle h(OpenPath(bare->Path()));
  ASSERT_TRUE(Load(h.get(), 0xE600, {1}).ok);
  ASSERT_TRUE(Load(h.get(), 0x0000, {0x02, 0x00, 0x80}).ok);
  ASSERT_TRUE(Load(h.get(), 0x1000, Descriptor(0x8045)).ok);
  EXPECT_EQ(loader->Memory(0x0000, 4), (Bytes{0x02, 0x00, 0x80, 0x00}));
  EXPECT_TRUE(bare->Plugged());
  ASSERT_TRUE(Load(h.get(), 0xE600, {0}).ok);
  EXPECT_FALSE(loader->HeldInReset());
  EXPECT_FALSE(bare->Plugged());
  const auto boards = bus().Boards();
  ASSERT_EQ(boards.size(), 1u);
  const kelsim::BoardConfig& c = boards[0]->Config();
  EXPECT_EQ(c.pid, 0x8045);
  EXPECT_EQ(c.transport, kelsim::Transport::CyUsb3);
  EXPECT_TRUE(c.fw20);
  EXPECT_EQ(c.channels.at(2).volts, 1.5);
  EXPECT_EQ(boards[0]->Serial(), bare->Serial());
  EXPECT_NE(boards[0]->Model<kelsim::DioModel>(), nullptr) << "the product's models";
  // The controller's files are gone with it.
  EXPECT_EQ(Load(h.get(), 0x0000, {1}).error, ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(Loader, AnImageWithoutADescriptorRunsUnseen) {
  auto bare = Bare(0x0045);
  Handle h(OpenPath(bare->Path()));
  ASSERT_TRUE(Load(h.get(), 0x0000, {0x12, 0x01, 0x00}).ok);  // not a whole descriptor
  ASSERT_TRUE(Load(h.get(), 0xE600, {0}).ok);
  EXPECT_FALSE(bare->Model<kelsim::LoaderModel>()->HeldInReset());
  EXPECT_TRUE(bare->Plugged());
  EXPECT_EQ(bus().Boards().size(), 1u);
}

TEST_F(Loader, WritesWithWrongFieldsOrPastTheMemoryStall) {
  auto bare = Bare(0x0045);
  Handle h(OpenPath(bare->Path()));
  EXPECT_TRUE(Load(h.get(), 0xFFFF, {1}).ok);
  EXPECT_EQ(Load(h.get(), 0xFFFF, {1, 2}).error, 31u);
  EXPECT_EQ(Load(h.get(), 0x0000, {}).error, 31u);
  EXPECT_EQ(CyControl(h.get(), 0x40, 0xA0, 0, 1, {1}).error, 31u);
  EXPECT_EQ(CyControl(h.get(), 0xC0, 0xA0, 0, 0, Zeros(1)).error, 31u);
}

TEST(kelsimEnvLoader, TransportLoaderIsABareController) {
  auto parsed = kelsim::ParseKelsim("usb pid=0x8045 transport=loader ch0=2");
  ASSERT_TRUE(std::holds_alternative<kelsim::KelsimSpec>(parsed));
  const auto& boards = std::get<kelsim::KelsimSpec>(parsed).boards;
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].transport, kelsim::Transport::Loader);
  EXPECT_EQ(boards[0].channels.at(0).volts, 2.0);
  // A controller and its product may share a serial: they are on two classes.
  EXPECT_TRUE(std::holds_alternative<kelsim::KelsimSpec>(
      kelsim::ParseKelsim("usb pid=0x8045 serial=7 transport=loader; usb pid=0x8045 serial=7")));
}

}  // namespace
