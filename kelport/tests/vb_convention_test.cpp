// The calling conventions of the 32-bit build: every `VB` name removes its
// own arguments from the stack (one 32-bit slot per byte, word or 32-bit
// argument, two per double) and gives its plain name's result; the plain and
// `_` names leave them to the caller; a byte or word argument is taken from
// the low bits of its slot. x86-64 has one convention, so there is nothing
// to test there.
#if defined(__i386__)
#include <string>

#include "kelport_fixture.h"
#include "stack_call.h"
#include "vb_convention.h"

namespace {

#define KEL_VB_LIST "exports.inc"
#include "vb_entries.h"

class VBConvention : public KelportTest {};

// Without cards every card call fails its card check (-1 is no card); the
// absolute port calls reach the simulated port space.
TEST_F(VBConvention, NamesCleanTheirArgumentsAndForwardersGiveThePlainResult) {
  Load();
  ExpectVBConvention(
      kEntries, [this](const std::string& name) { return Symbol(name); }, "(int32_t CardNum",
      0xFFFFFFFFu);
}

// Garbage above a byte or a word in its slot never reaches the driver.
TEST_F(VBConvention, OnlyTheLowByteAndWordOfTheirSlotsAreSent) {
  Load();
  const StackCall b = CallWithStackWords(Symbol("VBOutPortB"), {0xABCD0080u, 0x123456A5u});
  const StackCall w = CallWithStackWords(Symbol("VBOutPort"), {0xFFFF0090u, 0x9876BEEFu});
  EXPECT_EQ(b.result & 0xFFFF, 0u);
  EXPECT_EQ(w.result & 0xFFFF, 0u);
  EXPECT_EQ(b.popped, 8u);
  EXPECT_EQ(w.popped, 8u);
  auto sent = RequestsOf(IOCTL_PORTIO_PORT_WRITE);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].in, (std::vector<uint8_t>{0x80, 0x00, 1, 1, 0xA5, 0, 0, 0}));
  EXPECT_EQ(sent[1].in, (std::vector<uint8_t>{0x90, 0x00, 1, 2, 0xEF, 0xBE, 0, 0}));
  EXPECT_EQ(portio::Port(0x80, 1), 0xA5u);
  EXPECT_EQ(portio::Port(0x90, 2), 0xBEEFu);
}

}  // namespace
#endif  // __i386__
