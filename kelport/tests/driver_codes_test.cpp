// The control codes reach the port-I/O driver as its own numbers. The
// library and the simulated driver take them from one header, so only
// numbers written out here would notice a code that went wrong in it.
#include <functional>

#include "kelport_fixture.h"

namespace {

class DriverCodes : public KelportTest {
 protected:
  void SetUp() override {
    KelportTest::SetUp();
    portio::AddCard(0x0E50, 0x300);
    Load();
  }
};

TEST_F(DriverCodes, EachRequestCarriesItsCode) {
  uint8_t buffer[8] = {};
  uint32_t value = 0;
  struct Case {
    const char* what;
    std::function<void()> call;
    int card;
    uint32_t code;
  };
  const Case cases[] = {
      {"card info", [&] { k.QueryCardInfo(0, &value, nullptr, nullptr, nullptr); }, 0, 0x80FF6000},
      {"BAR base", [&] { k.QueryBARBase(0, 1, &value); }, 0, 0x80FF6004},
      {"interrupt wait",
       [&] {
         portio::ScriptNextWait(0, {0, {}});
         k.WaitForIRQ(0);
       },
       0, 0x80FF6040},
      {"poll", [&] { k.PollForIRQ(0); }, 0, 0x80FF6050},
      {"change-of-state scheme", [&] { k.SetCOSScheme(0, 1); }, 0, 0x80FF6058},
      {"port read", [&] { k.InPortB(0x80); }, portio::kCore, 0x80FF6080},
      {"block read", [&] { k.RelINSB(0, 0, 4, buffer); }, 0, 0x80FF6084},
      {"port write", [&] { k.OutPortB(0x80, 1); }, portio::kCore, 0x80FFA088},
      {"multi-byte write", [&] { k.QVR_RelOutPortMB(0, 0, 2, buffer); }, 0, 0x80FFA0A8},
      {"abort", [&] { k.AbortRequest(0); }, 0, 0x80FF2048},
      {"forget", [&] { k.ForgetIRP(0); }, 0, 0x80FFA200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    portio::ClearLogs();
    c.call();
    const auto sent = portio::Requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().card, c.card);
    EXPECT_EQ(sent.back().code, c.code) << std::hex << sent.back().code;
  }
}

}  // namespace
