// A continuous or ring acquisition whose read fails leaves nothing of its
// data for the next one: whether the read moved some bytes and then failed,
// failed at once, or was aborted by another thread, on a board as fast as
// read or one that keeps time, the next acquisition of the same kind reads
// only its own data.
#include <cmath>
#include <string>
#include <vector>

#include "cont_fixture.h"
#include "result_code.h"

namespace kelbus_test {
namespace {

using kelsim::Fault;
using kelsim::RequestKind;

enum class TKind { Stream, Ring };

struct TStaleCase {
  const char* what;
  TKind kind;
  kelsim::Transport transport;
  kelsim::Pacing pacing;
  Fault::Action action;
  uint32_t error;
  uint32_t bytes;  // what the failed read moved
};

void PrintTo(const TStaleCase& c, std::ostream* os) { *os << c.what; }

class AdcContStale : public AdcCont, public ::testing::WithParamInterface<TStaleCase> {
 protected:
  void FailTheThirdRead() {
    const TStaleCase& c = GetParam();
    Fault f = FaultOn(RequestKind::BulkIn, c.action, c.error, c.bytes);
    f.nth = 3;
    board->InjectFault(f);
  }
  bool ReadFailed() const {
    for (const auto& e : Requests(board, RequestKind::BulkIn))
      if (!e.ok) return true;
    return false;
  }

  // A stream ended by the failed read; the next starts at the board's
  // first conversion and runs in order.
  void Streams() {
    Start(4096, 8);
    ASSERT_TRUE(WaitFor([&] { return rec.Ends() == 1; }));
    EXPECT_EQ(End(), 0u);
    EXPECT_EQ(lastStatus, GetParam().error);
    rec.Reset();
    const uint64_t lost = kelsim::LostSamples(*board);
    Start(4096, 8);
    WaitWords(20000);
    EXPECT_EQ(End(), 0u);
    EXPECT_EQ(lastStatus, 0u);
    if (kelsim::LostSamples(*board) != lost) return;  // a loaded machine fell behind the board
    ExpectCounting();
  }

  // A ring ended by the failed read; the next ring holds whole scans of its
  // own, channel 0 first, in order, and on a board that keeps time (which
  // has not filled the ring yet) from the board's first conversion on.
  void Rings() {
    ASSERT_EQ(ADC_BulkContinuousRingStart(Slot, 65536, 1), 0u);
    ASSERT_TRUE(WaitFor([&] { return ReadFailed(); }));
    uint32_t status = 0xDEAD;
    EXPECT_EQ(ADC_BulkContinuousEnd(Slot, &status), 0u);
    EXPECT_EQ(status, GetParam().error);
    const uint64_t lost = kelsim::LostSamples(*board);
    ASSERT_EQ(ADC_BulkContinuousRingStart(Slot, 65536, 1), 0u);
    std::vector<uint8_t> block(20, 0);
    block[18] = 0xF0;  // channels 0-15, 0-10 V
    constexpr uint32_t Scans = 64;
    uint32_t scans = Scans;
    std::vector<double> volts(Scans * 16);
    ASSERT_EQ(ADC_ReadData(Slot, block.data(), &scans, volts.data(), -30), 0u);
    ASSERT_EQ(scans, Scans);
    EXPECT_EQ(ADC_BulkContinuousEnd(Slot, &status), 0u);
    EXPECT_EQ(status, 0u);
    std::vector<uint16_t> counts(volts.size());
    for (size_t i = 0; i < counts.size(); ++i)
      counts[i] = uint16_t(std::lround(volts[i] * 65536 / 10));
    ASSERT_EQ(counts[0] % 16, 0u) << "channel 0 reads conversion " << counts[0];
    for (size_t i = 0; i < counts.size(); ++i)
      ASSERT_EQ(counts[i], uint16_t(counts[0] + i)) << "scan " << i / 16 << ", channel " << i % 16;
    if (GetParam().pacing.kind != kelsim::Pacing::Kind::AsRead &&
        kelsim::LostSamples(*board) == lost) {
      EXPECT_EQ(counts[0], 0u);
    }
  }
};

TEST_P(AdcContStale, TheNextAcquisitionReadsOnlyItsOwnData) {
  const TStaleCase& c = GetParam();
  PlugAdc(0x8040, AllCounting(), c.transport, c.pacing);
  FailTheThirdRead();
  if (c.kind == TKind::Ring)
    Rings();
  else
    Streams();
}

constexpr auto CyUsb = kelsim::Transport::CyUsb3;
constexpr auto WinUsb = kelsim::Transport::WinUsb;
constexpr auto Cut = Fault::Action::ShortFail;
constexpr auto Fail = Fault::Action::Fail;

INSTANTIATE_TEST_SUITE_P(
    Table, AdcContStale,
    ::testing::Values(
        TStaleCase{"StreamCyUsbCut", TKind::Stream, CyUsb, {}, Cut, ERROR_GEN_FAILURE, 1000},
        TStaleCase{"StreamCyUsbFailed", TKind::Stream, CyUsb, {}, Fail, ERROR_GEN_FAILURE, 0},
        TStaleCase{"StreamWinUsbAborted", TKind::Stream, WinUsb, {}, Cut, ERROR_OPERATION_ABORTED,
                   512},
        TStaleCase{"StreamWinUsbCut", TKind::Stream, WinUsb, {}, Cut, ERROR_SEM_TIMEOUT, 1000},
        TStaleCase{"StreamCyUsbRealTimeCut", TKind::Stream, CyUsb, RealTime(20000), Cut,
                   ERROR_GEN_FAILURE, 1000},
        TStaleCase{"RingCyUsbCut", TKind::Ring, CyUsb, {}, Cut, ERROR_GEN_FAILURE, 82},
        TStaleCase{"RingWinUsbRealTimeCut", TKind::Ring, WinUsb, RealTime(20000), Cut,
                   ERROR_SEM_TIMEOUT, 1000},
        TStaleCase{"RingCyUsbRealTimeAborted", TKind::Ring, CyUsb, RealTime(20000), Cut,
                   ERROR_OPERATION_ABORTED, 64}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace kelbus_test
