// Digital I/O through the exports: configuration, reads and writes on
// several products, the kept outputs, the clocked stream in both
// directions, SPI, and the failures.

#include <cstring>
#include <future>
#include <thread>

#include "kelsim/dio_board.h"
#include "result_code.h"
#include "sim_fixture.h"
#include "win/base.h"

namespace kelbus_test {
namespace {

using kelsim::Fault;
using kelsim::RequestKind;
using kelsim::Transport;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t ReqWrite = 0x10;
constexpr uint8_t ReqRead = 0x11;
constexpr uint8_t ReqConfigure = 0x12;
constexpr uint8_t ReqQuery = 0x13;
constexpr uint8_t ReqMasked = 0x1F;
constexpr uint8_t ReqOpenWrite = 0xBB;
constexpr uint8_t ReqClocks = 0xBD;
constexpr uint8_t ReqSPIWrite = 0xC0;
constexpr uint8_t ReqSPIRead = 0xC1;
constexpr uint32_t Block = 0x7C00;  // samples a stream transfer moves
constexpr uint32_t Slot = 0;

class DioTest : public SimBus {
 protected:
  // Plugs the board in slot 0 and opens its record. `pnp`, when given, is
  // the plug-and-play record of a firmware-2.0 board.
  BoardPtr PlugDio(uint16_t pid, Transport transport = Transport::CyUsb3,
                   std::optional<Bytes> pnp = std::nullopt, kelsim::Pacing pacing = {}) {
    kelsim::BoardConfig c = Board(pid, transport);
    c.fw20 = pnp.has_value();
    c.pacing = pacing;
    board = bus.Plug(c);
    if (pnp) board->SetPnpData(*pnp);
    Rescan();
    EXPECT_EQ(SlotPID(Slot), pid);
    board->ClearLog();
    return board;
  }

  std::shared_ptr<kelsim::DioModel> Dio() const { return board->Model<kelsim::DioModel>(); }

  std::vector<kelsim::LogEntry> Sent(uint8_t bRequest) const { return Controls(board, bRequest); }

  // The data of the whole writes (request 0x10 with data), oldest first.
  std::vector<Bytes> WholeWrites() const {
    std::vector<Bytes> out;
    for (const auto& e : Sent(ReqWrite))
      if (e.setup.wLength != 0) out.push_back(e.outData);
    return out;
  }

  BoardPtr board;
};

// ---- Reads and writes on several products ---------------------------------

struct ProductCase {
  uint16_t pid;
  Transport transport;
  uint32_t D;
  uint32_t M;
};

void PrintTo(const ProductCase& c, std::ostream* os) {
  *os << std::hex << c.pid << (c.transport == Transport::WinUsb ? " winusb" : "");
}

class DioProducts : public DioTest, public ::testing::WithParamInterface<ProductCase> {};

// Every line made an output; what is written is what the lines read, by
// whole port, byte and bit, and each write sends the whole kept copy.
TEST_P(DioProducts, WhatIsWrittenReadsBack) {
  const auto [pid, transport, D, M] = GetParam();
  PlugDio(pid, transport);
  Bytes outputs(D, 0), mask(M, 0xFF);
  ASSERT_EQ(DIO_Configure(Slot, 0, mask.data(), outputs.data()), 0u);
  Bytes expect(D, 0);
  expect.insert(expect.end(), M, 0xFF);
  expect.insert(expect.end(), M, 0x00);
  ASSERT_EQ(Sent(ReqConfigure).size(), 1u);
  EXPECT_EQ(Sent(ReqConfigure)[0].setup, (kelsim::SetupPacket{0x40, ReqConfigure, 0, 0, uint16_t(D + 2 * M)}));
  EXPECT_EQ(Sent(ReqConfigure)[0].outData, expect);

  Bytes pattern(D);
  for (uint32_t i = 0; i < D; ++i) pattern[i] = uint8_t(0x37 * i + 5);
  ASSERT_EQ(DIO_WriteAll(Slot, pattern.data()), 0u);
  Bytes read(D, 0xEE);
  ASSERT_EQ(DIO_ReadAll(Slot, read.data()), 0u);
  EXPECT_EQ(read, pattern);

  std::vector<Bytes> whole{pattern};
  ASSERT_EQ(DIO_Write8(Slot, D - 1, 0xA5), 0u);
  pattern[D - 1] = 0xA5;
  whole.push_back(pattern);
  ASSERT_EQ(DIO_Write1(Slot, 0, 0), 0u);
  pattern[0] &= 0xFE;
  whole.push_back(pattern);
  ASSERT_EQ(DIO_Write1(Slot, 8 * D - 2, 0), 0u);
  pattern[D - 1] &= 0xBF;
  whole.push_back(pattern);
  EXPECT_EQ(WholeWrites(), whole);
  EXPECT_EQ(Dio()->Latches(), pattern);
  uint8_t byte = 0, bit = 0xEE;
  ASSERT_EQ(DIO_Read8(Slot, D - 1, &byte), 0u);
  EXPECT_EQ(byte, pattern[D - 1]);
  for (uint32_t b : {0u, 8 * D - 2, 8 * D - 3}) {
    ASSERT_EQ(DIO_Read1(Slot, b, &bit), 0u);
    EXPECT_EQ(bit, (pattern[b / 8] >> (b % 8)) & 1) << "bit " << b;
  }
  for (const auto& e : Sent(ReqRead))
    EXPECT_EQ(e.setup, (kelsim::SetupPacket{0xC0, ReqRead, 0, 0, uint16_t(D)}));
}

INSTANTIATE_TEST_SUITE_P(Table, DioProducts,
                         ::testing::Values(ProductCase{0x8001, Transport::CyUsb3, 4, 1},
                                           ProductCase{0x8003, Transport::CyUsb3, 12, 2},
                                           ProductCase{0x8004, Transport::CyUsb3, 4, 4},
                                           ProductCase{0x8005, Transport::CyUsb2, 3, 1},
                                           ProductCase{0x8008, Transport::CyUsb3, 1, 1},
                                           ProductCase{0x8040, Transport::CyUsb3, 2, 1},
                                           ProductCase{0x803C, Transport::WinUsb, 9, 2}));

// Lines of a group that is an input read what drives them from outside.
TEST_F(DioTest, InputLinesReadWhatDrivesThem) {
  PlugDio(0x8001);
  Bytes mask{0b0011}, data{0x11, 0x22, 0x33, 0x44};
  ASSERT_EQ(DIO_Configure(Slot, 0, mask.data(), data.data()), 0u);
  Dio()->SetInputs({0xA0, 0xA1, 0xA2, 0xA3});
  Bytes read(4);
  ASSERT_EQ(DIO_ReadAll(Slot, read.data()), 0u);
  EXPECT_EQ(read, (Bytes{0x11, 0x22, 0xA2, 0xA3}));
}

TEST_F(DioTest, BoardsWithoutDigitalIOGive1349) {
  PlugDio(0x8020);  // counters only
  uint8_t b = 0;
  Bytes buf(4);
  EXPECT_THAT(DIO_Write1(Slot, 0, 1), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_THAT(DIO_Write8(Slot, 0, 1), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_THAT(DIO_WriteAll(Slot, buf.data()), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_THAT(DIO_Read1(Slot, 0, &b), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_THAT(DIO_Read8(Slot, 0, &b), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_THAT(DIO_ReadAll(Slot, buf.data()), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_THAT(DIO_Configure(Slot, 0, buf.data(), buf.data()),
              IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_TRUE(board->Log().empty());
}

// ---- Bit writes and the kept outputs ---------------------------------------

// A firmware-2.0 record of 15 bytes that has the one-bit write.
const Bytes OneBitRecord{15, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST_F(DioTest, BitWriteSendsTheWholeCopyWithoutTheOneBitForm) {
  PlugDio(0x8030);
  ASSERT_EQ(DIO_Write1(Slot, 9, 1), 0u);
  EXPECT_EQ(WholeWrites(), (std::vector<Bytes>{{0x00, 0x02}}));
  EXPECT_EQ(Sent(ReqWrite)[0].setup, (kelsim::SetupPacket{0x40, ReqWrite, 0, 0, 2}));
  // Out of range: 487, nothing sent, the copy unchanged.
  EXPECT_THAT(DIO_Write1(Slot, 16, 1), IsResult(ERROR_INVALID_ADDRESS));
  EXPECT_THAT(DIO_Write8(Slot, 2, 1), IsResult(ERROR_INVALID_ADDRESS));
  uint8_t b = 0;
  EXPECT_THAT(DIO_Read1(Slot, 16, &b), IsResult(ERROR_INVALID_ADDRESS));
  EXPECT_THAT(DIO_Read8(Slot, 2, &b), IsResult(ERROR_INVALID_ADDRESS));
  EXPECT_THAT(DIO_Write1(Slot, 0xFFFFFFFF, 1), IsResult(ERROR_INVALID_ADDRESS));
  EXPECT_EQ(board->Log().size(), 1u);
  ASSERT_EQ(DIO_Write8(Slot, 0, 0x11), 0u);
  EXPECT_EQ(WholeWrites().back(), (Bytes{0x11, 0x02}));
}

TEST_F(DioTest, BitWriteUsesTheOneBitFormWhereTheRecordSaysSo) {
  PlugDio(0x8030, Transport::CyUsb3, OneBitRecord);
  ASSERT_EQ(DIO_Write1(Slot, 9, 1), 0u);
  ASSERT_EQ(DIO_Write1(Slot, 3, 0xFF), 0u);
  ASSERT_EQ(DIO_Write1(Slot, 9, 0), 0u);
  const auto sent = Sent(ReqWrite);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].setup, (kelsim::SetupPacket{0x40, ReqWrite, 0x0001, 9, 0}));
  EXPECT_EQ(sent[1].setup, (kelsim::SetupPacket{0x40, ReqWrite, 0xFFFF, 3, 0}));
  EXPECT_EQ(sent[2].setup, (kelsim::SetupPacket{0x40, ReqWrite, 0x0000, 9, 0}));
  EXPECT_EQ(Dio()->Latches(), (Bytes{0x08, 0x00}));
  // The copy follows the bits: a byte write sends them.
  ASSERT_EQ(DIO_Write8(Slot, 1, 0x40), 0u);
  EXPECT_EQ(WholeWrites(), (std::vector<Bytes>{{0x08, 0x40}}));
}

TEST_F(DioTest, ARecordTooShortForTheOneBitFlagMeansWholeWrites) {
  Bytes shortRecord = OneBitRecord;
  shortRecord[0] = 14;
  PlugDio(0x8030, Transport::CyUsb3, shortRecord);
  ASSERT_EQ(DIO_Write1(Slot, 9, 1), 0u);
  EXPECT_EQ(WholeWrites(), (std::vector<Bytes>{{0x00, 0x02}}));
}

// Writers on two threads never lose each other's bits: each send carries
// every change made before it.
TEST_F(DioTest, ConcurrentBitWritersKeepEveryBit) {
  PlugDio(0x8001);
  auto writer = [](uint32_t firstBit) {
    for (int round = 0; round < 20; ++round)
      for (uint32_t bit = firstBit; bit < firstBit + 16; ++bit)
        EXPECT_EQ(DIO_Write1(Slot, bit, round % 2 == 0 ? 0 : 1), 0u);
  };
  std::thread a(writer, 0), b(writer, 16);
  a.join();
  b.join();
  EXPECT_EQ(Dio()->Latches(), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

// ---- Configuration ---------------------------------------------------------

TEST_F(DioTest, ConfigureSendsTheTristateFlagSignExtended) {
  PlugDio(0x8004);  // 4 bytes, 32 direction bits: 4 mask bytes
  Bytes mask{0x01, 0x02, 0x03, 0x04}, data{0x10, 0x20, 0x30, 0x40};
  for (uint8_t flag : {0x00, 0x01, 0x7F, 0x80, 0xFF})
    ASSERT_EQ(DIO_Configure(Slot, flag, mask.data(), data.data()), 0u);
  const auto sent = Sent(ReqConfigure);
  ASSERT_EQ(sent.size(), 5u);
  const uint16_t values[] = {0x0000, 0x0001, 0x007F, 0xFF80, 0xFFFF};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].setup, (kelsim::SetupPacket{0x40, ReqConfigure, values[i], 0, 12}));
    EXPECT_EQ(sent[i].outData,
              (Bytes{0x10, 0x20, 0x30, 0x40, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0}));
  }
  EXPECT_EQ(Dio()->Directions(), mask);
  EXPECT_EQ(Dio()->Tristates(), (Bytes{0xFF}));
}

// The data become the kept copy before the request, and stay when it fails.
TEST_F(DioTest, ConfigureKeepsTheDataWhenTheRequestFails) {
  PlugDio(0x8001);
  board->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, 31, 0, ReqConfigure));
  Bytes mask{0x0F}, data{0x10, 0x20, 0x30, 0x40};
  EXPECT_THAT(DIO_Configure(Slot, 0, mask.data(), data.data()), IsResult(ERROR_GEN_FAILURE));
  ASSERT_EQ(DIO_Write8(Slot, 0, 0x12), 0u);
  EXPECT_EQ(WholeWrites(), (std::vector<Bytes>{{0x12, 0x20, 0x30, 0x40}}));
}

TEST_F(DioTest, ConfigureExSendsDataMaskAndTristatesWithIndexD) {
  PlugDio(0x800C);  // 4 bytes, 1 mask byte, 2 tristate bits
  Bytes mask{0x05}, data{1, 2, 3, 4}, tristates{0x02};
  ASSERT_EQ(DIO_ConfigureEx(Slot, mask.data(), data.data(), tristates.data()), 0u);
  const auto sent = Sent(ReqConfigure);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].setup, (kelsim::SetupPacket{0x40, ReqConfigure, 0, 4, 6}));
  EXPECT_EQ(sent[0].outData, (Bytes{1, 2, 3, 4, 0x05, 0x02}));
  EXPECT_EQ(Dio()->Tristates(), tristates);
  Bytes outs(1, 0xEE), tris(1, 0xEE);
  ASSERT_EQ(DIO_ConfigurationQuery(Slot, outs.data(), tris.data()), 0u);
  EXPECT_EQ(outs, mask);
  EXPECT_EQ(tris, tristates);
  const auto query = Sent(ReqQuery);
  ASSERT_EQ(query.size(), 1u);
  EXPECT_EQ(query[0].setup, (kelsim::SetupPacket{0xC0, ReqQuery, 0, 4, 2}));
}

TEST_F(DioTest, ConfigurationCallsRefuseMissingPointersAndTristates) {
  PlugDio(0x8008);  // no tristates
  Bytes b(4);
  EXPECT_THAT(DIO_Configure(Slot, 0, nullptr, b.data()), IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_THAT(DIO_Configure(Slot, 0, b.data(), nullptr), IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_THAT(DIO_ConfigureEx(Slot, b.data(), b.data(), b.data()),
              IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_THAT(DIO_ConfigureMasked(Slot, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_THAT(DIO_ConfigurationQuery(Slot, b.data(), b.data()),
              IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_TRUE(board->Log().empty());
  ASSERT_TRUE(bus.Unplug(board));
  PlugDio(0x8001);
  EXPECT_THAT(DIO_ConfigureEx(Slot, b.data(), nullptr, b.data()), IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_THAT(DIO_ConfigureEx(Slot, b.data(), b.data(), nullptr), IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_THAT(DIO_ConfigurationQuery(Slot, nullptr, b.data()), IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_THAT(DIO_ConfigurationQuery(Slot, b.data(), nullptr), IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(board->Log().empty());
}

// With every pointer null the request carries the defaults, and the kept
// copy changes nowhere (the data mask selects nothing): a byte write then
// sends the other bytes as they were, not driven high.
TEST_F(DioTest, ConfigureMaskedDefaultsLeaveTheKeptOutputs) {
  PlugDio(0x8001);  // D 4, M 1, T 1
  ASSERT_EQ(DIO_ConfigureMasked(Slot, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
  const auto sent = Sent(ReqMasked);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].setup, (kelsim::SetupPacket{0x40, ReqMasked, 0, 0, 12}));
  EXPECT_EQ(sent[0].outData, (Bytes{0x00, 0x00, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
  EXPECT_EQ(Dio()->Latches(), (Bytes{0, 0, 0, 0}));
  ASSERT_EQ(DIO_Write8(Slot, 0, 0x12), 0u);
  EXPECT_EQ(WholeWrites(), (std::vector<Bytes>{{0x12, 0x00, 0x00, 0x00}}));
}

TEST_F(DioTest, ConfigureMaskedChangesTheKeptOutputsWhereTheMaskSelects) {
  PlugDio(0x8001);
  Bytes start{0x0F, 0x00, 0x00, 0x00};
  ASSERT_EQ(DIO_WriteAll(Slot, start.data()), 0u);
  // Data alone: all of it, with a change mask of 0xFF.
  Bytes data{0xC3, 0x01, 0x02, 0x03};
  ASSERT_EQ(DIO_ConfigureMasked(Slot, nullptr, nullptr, data.data(), nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(Sent(ReqMasked)[0].outData,
            (Bytes{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xC3, 0x01, 0x02, 0x03, 0xFF, 0x00}));
  // High data under a mask of the top nibble of byte 0 only.
  Bytes high{0xF0, 0xFF, 0xFF, 0xFF}, mask{0xF0, 0x00, 0x00, 0x00}, outs{0x01}, outsMask{0x01};
  ASSERT_EQ(DIO_ConfigureMasked(Slot, outs.data(), outsMask.data(), high.data(), mask.data(),
                                nullptr, nullptr),
            0u);
  EXPECT_EQ(Sent(ReqMasked)[1].outData,
            (Bytes{0x01, 0x01, 0xF0, 0x00, 0x00, 0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
  EXPECT_EQ(Dio()->Latches(), (Bytes{0xF3, 0x01, 0x02, 0x03}));
  EXPECT_EQ(Dio()->Directions(), (Bytes{0x01}));
  ASSERT_EQ(DIO_Write1(Slot, 8, 0), 0u);
  EXPECT_EQ(WholeWrites().back(), (Bytes{0xF3, 0x00, 0x02, 0x03}));
}

// ---- Short answers ---------------------------------------------------------

// The library's own read buffers start zeroed: what a short answer leaves
// out reads as 0, never as memory of an earlier call.
TEST_F(DioTest, ShortAnswersReadAsZero) {
  PlugDio(0x8001);
  uint8_t byte = 0xEE;
  ASSERT_EQ(DIO_Read8(Slot, 3, &byte), 0u);
  EXPECT_EQ(byte, 0xFF);  // inputs with pull-ups
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 1, ReqRead));
  ASSERT_EQ(DIO_Read8(Slot, 3, &byte), 0u);
  EXPECT_EQ(byte, 0x00);
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 3, ReqRead));
  uint8_t bit = 0xEE;
  ASSERT_EQ(DIO_Read1(Slot, 31, &bit), 0u);
  EXPECT_EQ(bit, 0);
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 0, ReqQuery));
  Bytes outs{0xEE}, tris{0xEE};
  ASSERT_EQ(DIO_ConfigurationQuery(Slot, outs.data(), tris.data()), 0u);
  EXPECT_EQ(outs, (Bytes{0}));
  EXPECT_EQ(tris, (Bytes{0}));
}

// ---- Caller memory ---------------------------------------------------------

TEST_F(DioTest, BadPointersAreResultCodes) {
  PlugDio(0x8008);
  auto* bad = reinterpret_cast<uint8_t*>(uintptr_t{8});
  EXPECT_THAT(DIO_WriteAll(Slot, nullptr), IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_THAT(DIO_WriteAll(Slot, bad), IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_THAT(DIO_ReadAll(Slot, nullptr), IsResult(ERROR_NOACCESS));
  EXPECT_THAT(DIO_Read1(Slot, 0, nullptr), IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_THAT(DIO_Read8(Slot, 0, bad), IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_THAT(DIO_SPI_Read(Slot, 0, 0, nullptr), IsResult(ERROR_INTERNAL_ERROR));
  Bytes mask{0xFF};
  EXPECT_THAT(DIO_Configure(Slot, 0, mask.data(), bad), IsResult(ERROR_INTERNAL_ERROR));
  double hz = 1000.0;
  EXPECT_THAT(DIO_StreamSetClocks(Slot, nullptr, &hz), IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_THAT(DIO_StreamSetClocks(Slot, &hz, nullptr), IsResult(ERROR_INTERNAL_ERROR));
  ASSERT_EQ(DIO_StreamOpen(Slot, 0), 0u);
  uint32_t moved = 0xDEAD;
  EXPECT_THAT(DIO_StreamFrame(Slot, 4, nullptr, &moved), IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_EQ(moved, 0u);
  uint16_t samples[4] = {};
  EXPECT_THAT(DIO_StreamFrame(Slot, 4, samples, nullptr), IsResult(ERROR_INTERNAL_ERROR));
  // No request went out for a bad pointer, the stream's open aside.
  for (const auto& e : board->Log()) EXPECT_EQ(e.setup.bRequest, ReqOpenWrite);
}

// ---- Streams ---------------------------------------------------------------

struct StreamBoard {
  uint16_t pid;
  Transport transport;
};

void PrintTo(const StreamBoard& c, std::ostream* os) {
  *os << std::hex << c.pid << (c.transport == Transport::WinUsb ? " winusb" : "");
}

class DioStream : public DioTest, public ::testing::WithParamInterface<StreamBoard> {
 protected:
  // Bulk transfers on `pipe`: the bytes each asked to move.
  std::vector<uint32_t> Transfers(uint8_t pipe) const {
    std::vector<uint32_t> sizes;
    for (const auto& e : board->Log())
      if ((e.kind == RequestKind::BulkIn || e.kind == RequestKind::BulkOut) && e.endpoint == pipe)
        sizes.push_back(e.kind == RequestKind::BulkIn ? e.requested : uint32_t(e.outData.size()));
    return sizes;
  }
};

// A frame of three full blocks and a rest: four transfers, every sample in
// order.
TEST_P(DioStream, ReadsAFrameOfManyBlocksInOrder) {
  PlugDio(GetParam().pid, GetParam().transport);
  double read = 1000000.0, write = 0.0;
  ASSERT_EQ(DIO_StreamSetClocks(Slot, &read, &write), 0u);
  ASSERT_EQ(DIO_StreamOpen(Slot, 1), 0u);
  const uint32_t points = 3 * Block + 1000;
  std::vector<uint16_t> frame(points, 0xEEEE);
  uint32_t moved = 0;
  ASSERT_EQ(DIO_StreamFrame(Slot, points, frame.data(), &moved), 0u);
  EXPECT_EQ(moved, 2 * points);
  for (uint32_t i = 0; i < points; ++i)
    if (frame[i] != uint16_t(i)) {
      ADD_FAILURE() << "sample " << i << " is " << frame[i];
      break;
    }
  EXPECT_EQ(Transfers(0x86), (std::vector<uint32_t>{2 * Block, 2 * Block, 2 * Block, 2000}));
  EXPECT_EQ(DIO_StreamClose(Slot), 0u);
}

TEST_P(DioStream, WritesAFrameOfManyBlocksInOrder) {
  PlugDio(GetParam().pid, GetParam().transport);
  ASSERT_EQ(DIO_StreamOpen(Slot, 0), 0u);
  const uint32_t points = 2 * Block;
  std::vector<uint16_t> frame(points);
  for (uint32_t i = 0; i < points; ++i) frame[i] = uint16_t(i * 7 + 3);
  uint32_t moved = 0;
  ASSERT_EQ(DIO_StreamFrame(Slot, points, frame.data(), &moved), 0u);
  EXPECT_EQ(moved, 2 * points);
  const Bytes streamed = Dio()->TakeStreamed();
  ASSERT_EQ(streamed.size(), 2 * size_t{points});
  EXPECT_EQ(std::memcmp(streamed.data(), frame.data(), streamed.size()), 0);
  EXPECT_EQ(Transfers(0x02), (std::vector<uint32_t>{2 * Block, 2 * Block}));
  EXPECT_EQ(DIO_StreamClose(Slot), 0u);
}

// Two threads reading one stream, in frames of different sizes: each read
// gets its whole frame as one run of the count, none waits for samples the
// other took, and together they take every sample of the count once.
TEST_P(DioStream, TwoThreadsReadingOneStreamShareTheCount) {
  PlugDio(GetParam().pid, GetParam().transport);
  double read = 1000000.0, write = 0.0;
  ASSERT_EQ(DIO_StreamSetClocks(Slot, &read, &write), 0u);
  ASSERT_EQ(DIO_StreamOpen(Slot, 1), 0u);
  constexpr int Frames = 2000;
  // How often each sample value came.
  using Seen = std::vector<uint32_t>;
  auto reader = [](uint32_t points) {
    Seen seen(65536, 0);
    std::vector<uint16_t> frame(points);
    for (int i = 0; i < Frames; ++i) {
      uint32_t moved = 0;
      const uint32_t r = DIO_StreamFrame(Slot, points, frame.data(), &moved);
      if (r != 0 || moved != 2 * points) {
        ADD_FAILURE() << "frame " << i << " of " << points << ": " << r << ", " << moved
                      << " bytes";
        break;
      }
      for (uint32_t k = 0; k < points; ++k) {
        if (frame[k] != uint16_t(frame[0] + k)) {
          ADD_FAILURE() << "a read's samples do not run on at " << k;
          return seen;
        }
        ++seen[frame[k]];
      }
    }
    return seen;
  };
  auto other = std::async(std::launch::async, reader, 500);
  Seen seen = reader(300);
  const Seen more = other.get();
  // The first n samples of the count, modulo 65536: each value k or k + 1
  // times.
  const size_t n = size_t{Frames} * 800;
  for (size_t v = 0; v < seen.size(); ++v)
    ASSERT_EQ(seen[v] + more[v], n / 65536 + (v < n % 65536 ? 1 : 0)) << "sample value " << v;
  EXPECT_EQ(DIO_StreamClose(Slot), 0u);
}

// A board that keeps the read clock the library set makes its samples in
// real time: each frame waits for its samples, which run on in order from
// frame to frame, and no sooner than the clock makes them.
TEST_P(DioStream, PacedReadsWaitForTheirSamplesInOrder) {
  PlugDio(GetParam().pid, GetParam().transport, std::nullopt, {kelsim::Pacing::Kind::Clock});
  double read = 20000.0, write = 0.0;
  ASSERT_EQ(DIO_StreamSetClocks(Slot, &read, &write), 0u);
  const auto open = std::chrono::steady_clock::now();
  ASSERT_EQ(DIO_StreamOpen(Slot, 1), 0u);
  constexpr uint32_t Points = 2000;
  for (uint32_t f = 0; f < 5; ++f) {
    std::vector<uint16_t> frame(Points, 0xEEEE);
    uint32_t moved = 0;
    ASSERT_EQ(DIO_StreamFrame(Slot, Points, frame.data(), &moved), 0u);
    ASSERT_EQ(moved, 2 * Points);
    const double since =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - open).count();
    EXPECT_GE(since * read, (f + 1) * Points) << "frame " << f << " came before it was made";
    for (uint32_t i = 0; i < Points; ++i)
      ASSERT_EQ(frame[i], uint16_t(f * Points + i)) << "frame " << f << " sample " << i;
  }
  EXPECT_EQ(DIO_StreamClose(Slot), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, DioStream,
                         ::testing::Values(StreamBoard{0x800C, Transport::CyUsb3},
                                           StreamBoard{0x8008, Transport::CyUsb2},
                                           StreamBoard{0x8068, Transport::WinUsb}));

struct FrameFaultCase {
  const char* what;
  uint32_t nth;  // which transfer of the frame
  Fault::Action action;
  uint32_t error;  // Fail, ShortFail: its error; Short: the bytes delivered
  uint32_t result;
  uint32_t moved;
  uint32_t bytes = 0;  // ShortFail: the bytes moved before the failure
};

void PrintTo(const FrameFaultCase& c, std::ostream* os) { *os << c.what; }

class DioFrameFault : public DioTest, public ::testing::WithParamInterface<FrameFaultCase> {};

// A failed transfer's own code comes back; 38 only for a full block that
// moved short; a short last transfer is no error. A full block that failed
// part way counts the bytes it moved, which are in the frame; a last
// transfer that failed counts none. The stream stays open.
TEST_P(DioFrameFault, ResultAndBytesMoved) {
  const FrameFaultCase& c = GetParam();
  PlugDio(0x800C);
  double read = 1000000.0, write = 0.0;
  ASSERT_EQ(DIO_StreamSetClocks(Slot, &read, &write), 0u);
  ASSERT_EQ(DIO_StreamOpen(Slot, 1), 0u);
  const bool fail = c.action != Fault::Action::Short;
  const uint32_t bytes = c.action == Fault::Action::ShortFail ? c.bytes : fail ? 0 : c.error;
  Fault f = FaultOn(RequestKind::BulkIn, c.action, fail ? c.error : 0, bytes, 0x86);
  f.nth = c.nth;
  board->InjectFault(f);
  std::vector<uint16_t> frame(Block + 10);
  uint32_t moved = 0xDEAD;
  EXPECT_THAT(DIO_StreamFrame(Slot, Block + 10, frame.data(), &moved), IsResult(c.result));
  EXPECT_EQ(moved, c.moved);
  for (uint32_t i = 0; i < moved / 2; ++i)
    ASSERT_EQ(frame[i], uint16_t(i)) << "sample " << i << " of the bytes counted";
  if (c.result != ERROR_DEVICE_REMOVED) {
    EXPECT_THAT(DIO_StreamOpen(Slot, 1), IsResult(ERROR_TOO_MANY_OPEN_FILES));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DioFrameFault,
    ::testing::Values(
        FrameFaultCase{"full block aborted", 1, Fault::Action::Fail, 995, 995, 0},
        FrameFaultCase{"full block stalls", 1, Fault::Action::Fail, 31, 31, 0},
        FrameFaultCase{"board removed", 1, Fault::Action::Unplug, 0, 1617, 0},
        FrameFaultCase{"full block short", 1, Fault::Action::Short, 100, 38, 100},
        FrameFaultCase{"last transfer short", 2, Fault::Action::Short, 6, 0, 2 * Block + 6},
        FrameFaultCase{"last transfer aborted", 2, Fault::Action::Fail, 995, 995, 2 * Block},
        FrameFaultCase{"full block times out part way", 1, Fault::Action::ShortFail, 121, 121, 100,
                       100},
        FrameFaultCase{"last transfer times out part way", 2, Fault::Action::ShortFail, 121, 121,
                       2 * Block, 6}));

TEST_F(DioTest, StreamStates) {
  PlugDio(0x800C);
  uint16_t frame[8] = {};
  uint32_t moved = 0xDEAD;
  EXPECT_THAT(DIO_StreamFrame(Slot, 8, frame, &moved), IsResult(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(moved, 0u);
  EXPECT_THAT(DIO_StreamClose(Slot), IsResult(ERROR_FILE_NOT_FOUND));
  // A failed open leaves the stream closed.
  board->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, 31, 0, ReqOpenWrite));
  EXPECT_THAT(DIO_StreamOpen(Slot, 0), IsResult(ERROR_GEN_FAILURE));
  EXPECT_THAT(DIO_StreamFrame(Slot, 8, frame, &moved), IsResult(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(DIO_StreamOpen(Slot, 0), 0u);
  EXPECT_THAT(DIO_StreamOpen(Slot, 1), IsResult(ERROR_TOO_MANY_OPEN_FILES));
  EXPECT_THAT(DIO_StreamFrame(Slot, 0, frame, &moved), IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(DIO_StreamClose(Slot), 0u);
  EXPECT_THAT(DIO_StreamClose(Slot), IsResult(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Sent(ReqOpenWrite).size(), 2u);
}

TEST_F(DioTest, BoardsWithoutAStreamOrSPIGive1349) {
  PlugDio(0x8001);
  uint16_t frame[1] = {};
  uint32_t moved = 0;
  double hz = 0;
  uint8_t b = 0;
  for (uint32_t r : {DIO_StreamOpen(Slot, 0), DIO_StreamSetClocks(Slot, &hz, &hz),
                     DIO_StreamFrame(Slot, 1, frame, &moved), DIO_StreamClose(Slot),
                     DIO_SPI_Write(Slot, 1, 2, 3), DIO_SPI_Read(Slot, 1, 2, &b)})
    EXPECT_THAT(r, IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_TRUE(board->Log().empty());
}

struct ClockCase {
  double read, write;
  Bytes block;
  double readBack, writeBack;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.read << " / " << c.write; }

class DioClockBlock : public DioTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(DioClockBlock, BlockOnTheWireAndRatesWrittenBack) {
  const ClockCase& c = GetParam();
  PlugDio(0x800C);
  double read = c.read, write = c.write;
  ASSERT_EQ(DIO_StreamSetClocks(Slot, &read, &write), 0u);
  const auto sent = Sent(ReqClocks);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].setup, (kelsim::SetupPacket{0x40, ReqClocks, 0, 0, 5}));
  EXPECT_EQ(sent[0].outData, c.block);
  EXPECT_NEAR(read, c.readBack, 0.005);
  EXPECT_NEAR(write, c.writeBack, 0.005);
}

// The codes go low byte first: the oscillator's word high byte first.
INSTANTIATE_TEST_SUITE_P(
    Table, DioClockBlock,
    ::testing::Values(ClockCase{0.0, 0.0, {3, 0, 0, 0, 0}, 0.0, 0.0},
                      ClockCase{1000000.0, 1048576.0, {0, 0x9F, 0xC4, 0x9E, 0xFC}, 1000432.01,
                                1048576.0},
                      ClockCase{0.0, 1000.0, {2, 0, 0, 0, 0}, 0.0, 1039.0},
                      ClockCase{50000000.0, 0.0, {1, 0, 0, 0xF4, 0xC4}, 40003505.28, 0.0}));

TEST_F(DioTest, ARateThatIsNoRateSendsNothing) {
  PlugDio(0x800C);
  double read = -5.0, write = 1000.0;
  EXPECT_THAT(DIO_StreamSetClocks(Slot, &read, &write), IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_TRUE(Sent(ReqClocks).empty());
}

// ---- SPI -------------------------------------------------------------------

TEST_F(DioTest, SPIRegistersWrittenAndRead) {
  PlugDio(0x8008);
  ASSERT_EQ(DIO_SPI_Write(Slot, 0x03, 0x41, 0x5A), 0u);
  EXPECT_EQ(Dio()->SpiRegister(0x03, 0x41), 0x5A);
  Dio()->SetSpiRegister(0xFF, 0x02, 0xC7);
  uint8_t value = 0;
  ASSERT_EQ(DIO_SPI_Read(Slot, 0xFF, 0x02, &value), 0u);
  EXPECT_EQ(value, 0xC7);
  ASSERT_EQ(Sent(ReqSPIWrite).size(), 1u);
  EXPECT_EQ(Sent(ReqSPIWrite)[0].setup, (kelsim::SetupPacket{0x40, ReqSPIWrite, 0x5A, 0x0341, 0}));
  ASSERT_EQ(Sent(ReqSPIRead).size(), 1u);
  EXPECT_EQ(Sent(ReqSPIRead)[0].setup, (kelsim::SetupPacket{0xC0, ReqSPIRead, 0, 0xFF02, 1}));
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 0, ReqSPIRead));
  value = 0xEE;
  ASSERT_EQ(DIO_SPI_Read(Slot, 0xFF, 0x02, &value), 0u);
  EXPECT_EQ(value, 0);
}

}  // namespace
}  // namespace kelbus_test
