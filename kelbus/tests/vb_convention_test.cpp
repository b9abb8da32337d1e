// The calling conventions of the 32-bit build: every `VB` forwarder removes
// its own arguments from the stack (one 32-bit slot per byte, word or
// 32-bit argument) and gives its plain name's result; the plain and `_`
// names leave them to the caller; a byte or word argument is taken from the
// low bits of its slot. x86-64 has one convention, so there is nothing to
// test there.
#if defined(__i386__)
#include <dlfcn.h>

#include <string>

#include "sim_fixture.h"
#include "stack_call.h"
#include "vb_convention.h"

namespace kelbus_test {
namespace {

#define KEL_VB_LIST "kelbus/src/exports.inc"
#include "vb_entries.h"

const void* Symbol(const std::string& name) { return dlsym(RTLD_DEFAULT, name.c_str()); }

// With no board present and an index out of range, every call ends in its
// index check (or finds nothing), so each name can be called as it stands.
// Every `VB` name of Kelbus forwards to a plain one.
TEST(VBConvention, ForwardersCleanTheirArgumentsAndGiveThePlainResult) {
  for (const VBEntry& e : kEntries) EXPECT_NE(e.plain, nullptr) << e.vb;
  ExpectVBConvention(kEntries, Symbol, "(uint32_t DeviceIndex", 40);
}

class VBWidening : public SimBus {};

// Garbage above a byte or a word in its slot never reaches the board.
TEST_F(VBWidening, OnlyTheLowByteAndWordOfTheirSlotsAreSent) {
  BoardPtr board = Plug(0x8002);
  board->OnControl(0xA7, kelsim::Direction::Out,
                   [](const kelsim::SetupPacket&, std::span<const uint8_t>) {
                     return kelsim::Reply{};
                   });
  Rescan();
  board->ClearLog();
  uint8_t data[2] = {5, 6};
  const StackWords words{0,           0xDEAD00A7u, 0xCAFE1234u, 0xBEEF5678u,
                         sizeof data, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data))};
  const StackCall c = CallWithStackWords(Symbol("VBGenericVendorWrite"), words);
  EXPECT_EQ(c.result, 0u);
  EXPECT_EQ(c.popped, 24u);
  auto log = Controls(board, 0xA7);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup, (kelsim::SetupPacket{0x40, 0xA7, 0x1234, 0x5678, sizeof data}));
  EXPECT_EQ(log[0].outData, (std::vector<uint8_t>{5, 6}));
}

}  // namespace
}  // namespace kelbus_test
#endif  // __i386__
