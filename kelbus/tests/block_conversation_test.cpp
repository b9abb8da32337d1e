// The block edits as scripted conversations with the board: the exact
// requests each sends, in order, answered (or stalled) as the script says.
#include "adc_fixture.h"

namespace kelbus_test {
namespace {

using kelsim::Reply;
using kelsim::testing::Conversation;
using kelsim::testing::Expect;
using kelsim::testing::ExpectOut;

struct BlockBoard {
  uint16_t pid;
  uint16_t bytes;
};

void PrintTo(const BlockBoard& b, std::ostream* os) { *os << std::hex << b.pid; }

class BlockConversation : public AdcTest, public ::testing::WithParamInterface<BlockBoard> {
 protected:
  void SetUp() override { PlugAdc(GetParam().pid); }
  // Every byte differs, so a write that moves or drops one shows.
  std::vector<uint8_t> Pattern() const {
    std::vector<uint8_t> b(GetParam().bytes);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(0x40 + i);
    return b;
  }
  kelsim::SetupPacket Read() const { return {0xC0, 0xD2, 0, 0, GetParam().bytes}; }
  kelsim::SetupPacket Write() const { return {0x40, 0xBE, 0, 0, GetParam().bytes}; }
};

TEST_P(BlockConversation, AnEditReadsTheWholeBlockAndWritesItBackChanged) {
  auto edited = Pattern();
  edited[19] = 7;
  Conversation talk(board, {Expect(Read(), Reply{Pattern()}), ExpectOut(Write(), edited)});
  EXPECT_EQ(ADC_SetOversample(Slot, 7), 0u);
  talk.Finish();
}

TEST_P(BlockConversation, ScanLimitsTakeTheirHighNibblesFromByte20) {
  auto edited = Pattern();
  const bool wide = GetParam().bytes > 20;
  if (wide) {
    edited[18] = 0xE4;  // start 20, end 30: low nibbles
    edited[20] = 0x11;  // and high nibbles
  } else {
    edited[18] = 0xC4;  // start 4, end 12
  }
  const uint32_t start = wide ? 20 : 4;
  const uint32_t end = wide ? 30 : 12;
  Conversation talk(board, {Expect(Read(), Reply{Pattern()}), ExpectOut(Write(), edited)});
  EXPECT_EQ(ADC_SetScanLimits(Slot, start, end), 0u);
  talk.Finish();
}

TEST_P(BlockConversation, AStalledReadEndsTheEditBeforeAnyWrite) {
  Conversation talk(board, {Expect(Read(), Reply::Stall())});
  EXPECT_EQ(ADC_SetOversample(Slot, 7), 31u);
  talk.Finish();
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, BlockConversation,
                         ::testing::Values(BlockBoard{0x8040, 20}, BlockBoard{0x8045, 21},
                                           BlockBoard{0x804A, 21}));

}  // namespace
}  // namespace kelbus_test
