// The device layer's exported names in their variants: `_` names are the same
// entry point, `VB` names separate forwarders, plain-only names have neither.
#include <dlfcn.h>

#include "kelvbcall.h"
#include "sim_fixture.h"

namespace kelbus_test {
namespace {

void* Symbol(const std::string& name) { return dlsym(RTLD_DEFAULT, name.c_str()); }

TEST(Exports, AllThreeVariants) {
  for (const char* name : {"GetDevices", "ResolveDeviceIndex", "ClearDevices",
                           "Kelbus_CloseDevice", "Kelbus_ReloadDeviceLinks",
                           "GenericVendorRead", "GenericVendorWrite", "QueryDeviceInfo",
                           "SelectDeviceViaUI"}) {
    SCOPED_TRACE(name);
    void* plain = Symbol(name);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(Symbol(std::string("_") + name), plain);
    void* vb = Symbol(std::string("VB") + name);
    ASSERT_NE(vb, nullptr);
    EXPECT_NE(vb, plain);
  }
}

TEST(Exports, PlainNameOnly) {
  for (const char* name : {"GetDeviceHandle", "ZBR_GenericBulkIn", "ZBR_GenericBulkOut",
                           "GetPipes", "DEB_SetInterface", "DEB_BulkIn", "DEB_BulkOut"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(Symbol(name), nullptr);
    EXPECT_EQ(Symbol(std::string("_") + name), nullptr);
    EXPECT_EQ(Symbol(std::string("VB") + name), nullptr);
  }
}

class ExportVariants : public SimBus {};

TEST_F(ExportVariants, ForwardersGiveThePlainResult) {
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
