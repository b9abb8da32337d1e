// The calling conventions of the 32-bit build: every `VB` name removes its
// own arguments from the stack (one 32-bit slot per byte, word or 32-bit
// argument, two per double) and gives its plain name's result; the plain and
// `_` names leave them to the caller. x86-64 has one convention, so there is
// nothing to test there.
#if defined(__i386__)
#include <string>

#include "kelguard_fixture.h"
#include "stack_call.h"
#include "vb_convention.h"

namespace kelguard_test {
namespace {

#define KEL_VB_LIST "exports.inc"
#include "vb_entries.h"

class VBConvention : public KelguardTest {};

// With no board and an index out of range every call ends in its index
// check (or finds nothing), so each name can be called as it stands.
TEST_F(VBConvention, ForwardersCleanTheirArgumentsAndGiveThePlainResult) {
  Load();
  ExpectVBConvention(
      kEntries, [this](const std::string& name) { return Symbol(name); }, "(uint32_t DeviceIndex",
      40);
}

}  // namespace
}  // namespace kelguard_test
#endif  // __i386__
