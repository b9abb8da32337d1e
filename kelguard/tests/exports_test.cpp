// The exported names, from the one list: every function under its plain
// name, its `_` name (the same entry point) and its `VB` name (a forwarder),
// and the two second names of the watchdog wait and its abort.
#include "kelguard_fixture.h"
#include "kelvbcall.h"

namespace kelguard_test {
namespace {

#define KEL_VARIANTS_LIST "exports.inc"
#include "export_variants.h"

class Exports : public KelguardTest {};

TEST_F(Exports, EveryNameInThreeVariants) {
  Load();
  ASSERT_EQ(std::size(kVariants), 48u);
  for (const ExportVariants& e : kVariants) EXPECT_TRUE(e.underscore && e.vb) << e.plain;
  ExpectExportedAsListed(kVariants, [this](const std::string& name) { return Symbol(name); });
}

TEST_F(Exports, ForwardersPassTheirArgumentsOn) {
  auto board = LoadWithOne(0x8081);
  using QueryCardID = uint32_t(KEL_VB_CALL*)(uint32_t, uint32_t*);
  using Write1 = uint32_t(KEL_VB_CALL*)(uint32_t, uint8_t, uint32_t);
  using Abort = uint32_t(KEL_VB_CALL*)(uint32_t);
  auto vbQueryCardID = reinterpret_cast<QueryCardID>(Symbol("VBQueryCardID"));
  auto vbWrite1 = reinterpret_cast<Write1>(Symbol("VBDO_Write1"));
  auto vbAbort = reinterpret_cast<Abort>(Symbol("VBAbortRequest"));
  ASSERT_TRUE(vbQueryCardID && vbWrite1 && vbAbort);
  uint32_t pid = 0;
  EXPECT_EQ(vbQueryCardID(0, &pid), 0u);
  EXPECT_EQ(pid, 0x8081u);
  EXPECT_THAT(vbQueryCardID(7, &pid), IsResult(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(vbWrite1(0, 6, 1), 0u);
  EXPECT_EQ(vbAbort(0), 0u);
  const std::vector<SetupPacket> want = {Out(0x10, 0x0601, 1), Out(0x40, 0, 0x49)};
  EXPECT_EQ(ControlSetups(board), want);
}

}  // namespace
}  // namespace kelguard_test
