// The calling conventions of the 32-bit build: every `VB` name removes its
// own arguments from the stack (one 32-bit slot per byte, word or 32-bit
// argument, two per double) and gives its plain name's result; the plain and
// `_` names leave them to the caller. x86-64 has one convention, so there is
// nothing to test there.
#if defined(__i386__)
#include <string>

#include "kelguard_fixture.h"
#include "stack_call.h"

namespace kelguard_test {
namespace {

#define KEL_VB_LIST "exports.inc"
#include "vb_entries.h"

class VBConvention : public KelguardTest {};

// With no board and an index out of range every call ends in its index
// check (or finds nothing), so each name can be called as it stands.
TEST_F(VBConvention, ForwardersCleanTheirArgumentsAndGiveThePlainResult) {
  Load();
  constexpr uint32_t kNoSuchSlot = 40;
  for (const VBEntry& e : kEntries) {
    SCOPED_TRACE(e.vb);
    StackWords words{};
    if (e.params.starts_with("(uint32_t DeviceIndex")) words[0] = kNoSuchSlot;
    const void* vb = Symbol(e.vb);
    const void* plain = Symbol(e.plain);
    ASSERT_NE(vb, nullptr);
    ASSERT_NE(plain, nullptr);
    const StackCall viaVB = CallWithStackWords(vb, words, e.floatResult);
    const StackCall viaPlain = CallWithStackWords(plain, words, e.floatResult);
    EXPECT_EQ(viaVB.popped, e.bytes);
    EXPECT_EQ(viaPlain.popped, 0u);
    EXPECT_EQ(CallWithStackWords(Symbol("_" + std::string(e.plain)), words, e.floatResult).popped,
              0u);
    EXPECT_EQ(viaVB.result & e.resultMask, viaPlain.result & e.resultMask);
  }
}

}  // namespace
}  // namespace kelguard_test
#endif  // __i386__
