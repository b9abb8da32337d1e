// The device layer's exported names in their variants: `_` names are the same
// entry point, `VB` names separate forwarders, plain-only names have neither.
#include <dlfcn.h>

#include "kelvbcall.h"
#include "sim_fixture.h"

namespace kelbus_test {
namespace {

void* Symbol(const std::string& name) { return dlsym(RTLD_DEFAULT, name.c_str()); }

#define KEL_VARIANTS_LIST "kelbus/src/exports.inc"
#include "export_variants.h"

TEST(Exports, EveryListedNameInItsVariants) { ExpectExportedAsListed(kVariants); }

class VariantCalls : public SimBus {};

TEST_F(VariantCalls, ForwardersGiveThePlainResult) {
  Plug(0x8002);
  Plug(0x8003, kelsim::Transport::WinUsb);
  using Mask = uint32_t (*)();
  using VBMask = uint32_t(KEL_VB_CALL*)();
  using VBResolve = uint32_t(KEL_VB_CALL*)(uint32_t);
  auto vbGetDevices = reinterpret_cast<VBMask>(Symbol("VBGetDevices"));
  auto uGetDevices = reinterpret_cast<Mask>(Symbol("_GetDevices"));
  auto vbResolve = reinterpret_cast<VBResolve>(Symbol("VBResolveDeviceIndex"));
  ASSERT_TRUE(vbGetDevices && uGetDevices && vbResolve);
  EXPECT_EQ(vbGetDevices(), 0b11u);
  EXPECT_EQ(uGetDevices(), 0b11u);
  EXPECT_EQ(vbResolve(KELBUS_DI_FIRST), 0u);
  EXPECT_EQ(vbResolve(KELBUS_DI_ONLY), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace kelbus_test
