// The calling conventions of the 32-bit build: every `VB` forwarder removes
// its own arguments from the stack (one 32-bit slot per byte, word, pointer
// or 32-bit argument) and gives its plain name's result; the plain and `_`
// names leave them to the caller; a byte or word argument is taken from the
// low bits of its slot. x86-64 has one convention, so there is nothing to
// test there.
#if defined(__i386__)
#include <dlfcn.h>

#include <string>

#include "fixture.h"
#include "stack_call.h"
#include "vb_convention.h"

using namespace kntest;

namespace {

#define KEL_VB_LIST "exports.inc"
#include "vb_entries.h"

const void* Symbol(const std::string& name) { return dlsym(RTLD_DEFAULT, name.c_str()); }

// All words 0: a null handle (6) and null texts, which every call refuses.
// Every `VB` name of Kelnet forwards to a plain one.
TEST(VBConvention, ForwardersCleanTheirArgumentsAndGiveThePlainResult) {
  for (const VBEntry& e : kEntries) EXPECT_NE(e.plain, nullptr) << e.vb;
  ExpectVBConvention(kEntries, Symbol);
}

// Garbage above the byte in its slot never reaches the device: the frame is
// the one the plain name sends for the clean value.
TEST_F(KelnetDevice, VBByteArgumentIsTakenFromTheLowBitsOfItsSlot) {
  const StackWords words{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)), 3, 0x12345601u};
  const StackCall c = CallWithStackWords(Symbol("VBKNT_DIO_Write1"), words);
  EXPECT_EQ(c.result, 0u);
  EXPECT_EQ(c.popped, 12u);
  ASSERT_EQ(KNT_DIO_Write1(h, 3, 1), 0u);
  const std::vector<std::string> frames = Frames(2);
  EXPECT_EQ(frames[0], frames[1]);
  EXPECT_EQ(device->Points()[0], 0x08);
}

}  // namespace
#endif  // __i386__
