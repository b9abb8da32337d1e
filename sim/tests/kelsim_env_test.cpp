// The KELSIM grammar: what a text becomes, and why a text is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "kelsim/kelsim_env.h"
#include "kelsim/portio.h"

namespace {

using kelsim::BoardConfig;
using kelsim::CardSpec;
using kelsim::KelsimSpec;
using kelsim::ParseKelsim;
using kelsim::SignalSource;
using kelsim::Transport;
using K = SignalSource::Kind;

// Returns the parsed spec, or records a non-fatal failure carrying the text and its reason and
// returns an empty spec, so one bad case does not stop the test.
KelsimSpec Parsed(const char* text) {
  auto result = ParseKelsim(text);
  if (auto* reason = std::get_if<std::string>(&result)) ADD_FAILURE() << text << ": " << *reason;
  return std::holds_alternative<KelsimSpec>(result) ? std::get<KelsimSpec>(result) : KelsimSpec{};
}

// Spaces, tabs and semicolons alone only separate devices, so none of these texts yields a board
// or a card.
TEST(kelsimEnv, EmptyTextsSimulateNothing) {
  for (const char* text : {"", "  ", ";", " ; ;\t"}) {
    KelsimSpec spec = Parsed(text);
    EXPECT_TRUE(spec.boards.empty() && spec.cards.empty()) << text;
  }
}

// The parsed board must equal a BoardConfig that sets only pid and serial, so the checks below on
// `expected` are the defaults the parser leaves in place.
TEST(kelsimEnv, UsbDefaults) {
  KelsimSpec spec = Parsed("usb pid=0x8040");
  ASSERT_EQ(spec.boards.size(), 1u);
  BoardConfig expected{.pid = 0x8040, .serial = kelsim::FirstSerial};
  EXPECT_EQ(spec.boards[0], expected);
  EXPECT_EQ(expected.transport, Transport::CyUsb3);
  EXPECT_EQ(expected.speed, kelsim::Speed::High);
  EXPECT_FALSE(expected.fw20);
  EXPECT_TRUE(expected.name.empty());
}

// Devices are split at ';' with or without spaces around it, and one text may mix usb boards and
// cards in any order.
TEST(kelsimEnv, DesignExampleAndEveryKey) {
  KelsimSpec spec = Parsed(
      "usb pid=0x8040 ch0=2.5 ch1=sine:1:50; usb pid=0x8045 transport=winusb; "
      "card id=0x22C0 base=0x300 model=wdg;"
      "usb pid=32833 transport=cyusb2 speed=full serial=0x10 name=My_Board_2 fw20=1 rate=2500.5 "
      "ch3=ramp:-1:1:10 ch4=count ch5=sine:2:5:0.5 ch159=-0.25;card id=3600");
  ASSERT_EQ(spec.boards.size(), 3u);
  const BoardConfig& a = spec.boards[0];
  EXPECT_EQ(a.pid, 0x8040);
  EXPECT_EQ(a.channels.at(0), (SignalSource{.kind = K::Constant, .volts = 2.5}));
  EXPECT_EQ(a.channels.at(1), (SignalSource{.kind = K::Sine, .amplitude = 1, .hz = 50}));
  EXPECT_EQ(a.pacing, kelsim::Pacing{}) << "as fast as read";
  const BoardConfig& w = spec.boards[1];
  EXPECT_EQ(w.transport, Transport::WinUsb);
  EXPECT_EQ(w.serial, kelsim::FirstSerial + 1);  // its position in the text
  const BoardConfig& c = spec.boards[2];
  // pid=32833 is decimal: 32833 = 0x8041.
  EXPECT_EQ(c.pid, 0x8041);
  EXPECT_EQ(c.transport, Transport::CyUsb2);
  EXPECT_EQ(c.speed, kelsim::Speed::Full);
  EXPECT_EQ(c.serial, 0x10u);
  // Underscores in a name become spaces.
  EXPECT_EQ(c.name, "My Board 2");
  EXPECT_TRUE(c.fw20);
  // A plain number for rate gives Fixed pacing at that many hertz; the word clock gives Clock
  // pacing instead.
  EXPECT_EQ(c.pacing, (kelsim::Pacing{kelsim::Pacing::Kind::Fixed, 2500.5}));
  EXPECT_EQ(Parsed("usb pid=1 rate=clock").boards[0].pacing.kind, kelsim::Pacing::Kind::Clock);
  // The ends of the rates a board's clock can mean are taken.
  EXPECT_EQ(Parsed("usb pid=1 rate=0.001").boards[0].pacing.hz, 0.001);
  EXPECT_EQ(Parsed("usb pid=1 rate=1e8").boards[0].pacing.hz, 1e8);
  // Hexadecimal, as every number of the text.
  EXPECT_EQ(Parsed("usb pid=1 rate=0x10").boards[0].pacing.hz, 16.0);
  // An uppercase 0X prefix is taken too: 0x1A = 26 volts for a constant source.
  EXPECT_EQ(Parsed("usb pid=1 ch2=0X1A").boards[0].channels.at(2).volts, 26.0);
  EXPECT_EQ(c.channels.at(3), (SignalSource{.kind = K::Ramp, .low = -1, .high = 1, .hz = 10}));
  EXPECT_EQ(c.channels.at(4).kind, K::Count);
  EXPECT_EQ(c.channels.at(5),
            (SignalSource{.kind = K::Sine, .amplitude = 2, .offset = 0.5, .hz = 5}));
  // Channel numbers run up to 255 (ch256 is refused below), and a bare number is a constant
  // voltage.
  EXPECT_EQ(c.channels.at(159).volts, -0.25);
  EXPECT_EQ(Parsed("usb pid=1 ch01=2").boards[0].channels.at(1).volts, 2.0) << "ch01 is input 1";
  // A card without base gets 0x300 and without model gets "plain"; its id may be decimal, as 3600
  // here.
  EXPECT_EQ(spec.cards, (std::vector<CardSpec>{{0x22C0, 0x300, "wdg"}, {3600, 0x300, "plain"}}));
}

// Each text below fails at its first device, so every reason must begin "device 1 " and contain
// the expected fragment.
TEST(kelsimEnv, RefusedTextsNameTheDeviceAndTheReason) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"disk id=1", "unknown kind 'disk'"},
      {"usb pid=1 colour=red", "unknown key 'colour'"},
      {"usb pid=0x", "bad number '0x' for pid"},
      {"usb pid=12x", "bad number '12x' for pid"},
      {"usb pid=-1", "bad number '-1' for pid"},
      {"usb pid=0x10000", "bad number '0x10000' for pid"},
      {"usb pid=1 serial=0x10000000000000000", "bad number"},
      {"usb pid=1 fw20=2", "bad number '2' for fw20"},
      {"usb pid=1 rate=fast", "bad number 'fast' for rate"},
      {"usb pid=1 rate=0x", "bad number '0x' for rate"},
      {"usb pid=1 rate=0x-5", "bad number '0x-5' for rate"},
      {"usb pid=1 rate=0x10g", "bad number '0x10g' for rate"},
      {"usb pid=1 rate=0", "bad frequency '0' for rate"},
      {"usb pid=1 rate=-5", "bad frequency '-5' for rate"},
      {"usb pid=1 rate=inf", "bad number 'inf' for rate"},
      {"usb pid=1 rate=nan", "bad number 'nan' for rate"},
      {"usb pid=1 rate=1e30", "rate '1e30' outside 0.001 to 100000000 Hz"},
      {"usb pid=1 rate=1e300", "rate '1e300' outside 0.001 to 100000000 Hz"},
      {"usb pid=1 rate=100000001", "rate '100000001' outside 0.001 to 100000000 Hz"},
      {"usb pid=1 rate=0.00099", "rate '0.00099' outside 0.001 to 100000000 Hz"},
      {"usb pid=1 rate=1e-9", "rate '1e-9' outside 0.001 to 100000000 Hz"},
      {"usb pid=1 transport=serial", "unknown transport 'serial'"},
      {"usb pid=1 speed=low", "unknown speed 'low'"},
      {"usb pid=1 ch0=volts", "bad number 'volts' for ch0"},
      {"usb pid=1 ch0=sine:1", "bad source 'sine:1' for ch0"},
      {"usb pid=1 ch0=ramp:0:1:0", "bad frequency '0' for ch0"},
      {"usb pid=1 ch0=nan", "bad number 'nan' for ch0"},
      {"usb pid=1 ch256=1", "bad number '256' for ch256"},
      {"usb pid=1 chx=1", "unknown key 'chx'"},
      {"usb pid=1 ch=1", "unknown key 'ch'"},
      {"usb pid=1 pid=2", "key 'pid' given twice"},
      {"usb pid=1 ch1=1 ch01=2", "key 'ch01' given twice"},
      {"usb pid=1 ch007=1 ch7=2", "key 'ch7' given twice"},
      {"usb pid=1 name", "item 'name' is not key=value"},
      {"usb pid=1 name=", "item 'name=' is not key=value"},
      {"usb", "usb without pid"},
      {"card base=0x300", "card without id"},
      {"card id=1 model=fancy", "unknown model 'fancy'"},
      {"card id=1 base=0x10000", "bad number '0x10000' for base"},
  };
  for (const Case& c : cases) {
    auto result = ParseKelsim(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.text;
    const std::string& reason = std::get<std::string>(result);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.text << " -> " << reason;
    EXPECT_TRUE(reason.starts_with("device 1 ")) << reason;
  }
  // Whatever the text holds, the reason stays on one line, the text escaped.
  const Case escaped[] = {
      {"usb pid=1\ncolour=red", "device 1 ('usb pid=1\\ncolour=red'): unknown key 'colour'"},
      {"usb\r\npid=1\tname=A\x0B\\ bad",
       "device 1 ('usb\\r\\npid=1\\tname=A\\x0B\\\\ bad'): item 'bad' is not key=value"},
      {"usb pid=1 col\x1Bour=red", "unknown key 'col\\x1Bour'"},
  };
  for (const Case& c : escaped) {
    auto result = ParseKelsim(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.text;
    const std::string& reason = std::get<std::string>(result);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    // The test is for chars 0 to 31; bytes from 0x80 up are negative as signed char and pass, so
    // UTF-8 text may stay in the reason.
    EXPECT_TRUE(std::ranges::none_of(reason, [](char ch) { return ch >= 0 && ch < ' '; }))
        << reason;
  }
  // The same pid and serial is refused when the second board uses cyusb2 next to the default
  // cyusb3, but accepted when it uses winusb.
  auto twin = ParseKelsim("usb pid=1 serial=5; usb pid=1 serial=5 transport=cyusb2");
  ASSERT_TRUE(std::holds_alternative<std::string>(twin));
  EXPECT_TRUE(std::get<std::string>(twin).ends_with("another usb board has this pid and serial"));
  EXPECT_TRUE(std::holds_alternative<KelsimSpec>(
      ParseKelsim("usb pid=1 serial=5; usb pid=1 serial=5 transport=winusb")));
  // Devices are counted from 1 across the whole text, and the quoted device text starts after the
  // separator's space.
  auto second = ParseKelsim("usb pid=1; usb pid=2 oops=1; card id=1");
  ASSERT_TRUE(std::holds_alternative<std::string>(second));
  EXPECT_TRUE(std::get<std::string>(second).starts_with("device 2 ('usb pid=2 oops=1')"))
      << std::get<std::string>(second);
}

// A refusal quotes at most 200 bytes of each text it names, cut at a
// character's start and marked, however long the text.
TEST(kelsimEnv, ARefusalCutsTheTextsItQuotes) {
  // A value with no '=' is refused as an item; it starts with a two-byte character so the cut has
  // to respect character starts.
  const std::string value = "\xC3\xA9" + std::string(1 << 20, 'x');  // "é" and 1 MiB
  const std::string text = "usb pid=1 name=" + value + " " + value;
  auto result = ParseKelsim(text);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  const std::string& reason = std::get<std::string>(result);
  // The device quote is the first 200 bytes of its text: "usb pid=1 name=" (15 bytes) plus the
  // 2-byte character plus 183 'x', then "..." and the full text size.
  const std::string device = "usb pid=1 name=\xC3\xA9" + std::string(200 - 17, 'x');
  // The item quote is the second value's first 200 bytes: the 2-byte character and 198 'x', marked
  // with the value's full size.
  const std::string item = "\xC3\xA9" + std::string(198, 'x');
  EXPECT_EQ(reason, "device 1 ('" + device + "...' (cut, " + std::to_string(text.size()) +
                        " bytes)): item '" + item + "...' (cut, " + std::to_string(value.size()) +
                        " bytes) is not key=value")
      << reason.substr(0, 600);
  // "x" plus 198 'y' fills 199 bytes and the 2-byte character would end at byte 201, so the quote
  // stops at 199 bytes instead of splitting it.
  auto cutInCharacter = ParseKelsim("usb pid=1 x" + std::string(198, 'y') + "\xC3\xA9");
  ASSERT_TRUE(std::holds_alternative<std::string>(cutInCharacter));
  EXPECT_NE(std::get<std::string>(cutInCharacter).find("'x" + std::string(198, 'y') + "...'"),
            std::string::npos)
      << "the cut falls before a character, not inside it";
}

// A bus holds 127 USB boards; the text of one more is refused whole.
TEST(kelsimEnv, MoreUsbBoardsThanABusHoldsAreRefused) {
  // The card comes first and does not count toward the limit, so devices 2 to 128 are the 127 usb
  // boards.
  std::string text = "card id=1";
  for (int i = 0; i < 127; ++i) text += "; usb pid=0x8040";
  EXPECT_EQ(Parsed(text.c_str()).boards.size(), 127u);
  // Only the first board past the limit, device 129, is named; the reason is the entire refusal
  // and nothing else is parsed into it.
  auto result = ParseKelsim(text + "; usb pid=0x8045; usb pid=0x8046");
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result),
            "device 129 ('usb pid=0x8045'): a bus holds no more than 127 usb boards");
}

// The bus reads KELSIM once, when it starts: each case runs in a fresh process.
class kelsimEnvStart : public ::testing::Test {
 protected:
  // The threadsafe style runs each death test in a freshly executed process, so Bus::Instance
  // first reads KELSIM there, after the block's setenv.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(kelsimEnvStart, BusStartsWithTheBoardsOfKelsim) {
  // The child exits 0 only if every check held; the empty pattern accepts any stderr output.
  EXPECT_EXIT(
      {
        setenv("KELSIM", "usb pid=0x8040 name=A_b; usb pid=0x8045 transport=winusb; card id=1",
               1);
        auto& bus = kelsim::Bus::Instance();
        auto boards = bus.Boards();
        const bool ok = boards.size() == 2 && boards[0]->Pid() == 0x8040 &&
                        boards[0]->Path() ==
                            "\\\\?\\usb#vid_0000&pid_8040#5100000000000000#"
                            "{d52d27e3-cf76-25eb-72ea-596f2234c0e1}" &&
                        boards[1]->Config().transport == Transport::WinUsb &&
                        kelsim::portio::CardAt(0)->Id() == 1;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A refused text leaves both the bus and Kelsim() empty, and stderr must hold exactly the one
// refusal line, anchored at both ends.
TEST_F(kelsimEnvStart, RefusedTextIsReportedOnceAndSimulatesNothing) {
  EXPECT_EXIT(
      {
        setenv("KELSIM", "usb pid=0x8040; usb pid=0x8045 bogus=1", 1);
        const bool empty = kelsim::Bus::Instance().Boards().empty() &&
                           kelsim::Kelsim().cards.empty() && kelsim::Kelsim().boards.empty();
        std::exit(empty ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^KELSIM refused, nothing is simulated: device 2 \\('usb pid=0x8045 bogus=1'\\): "
      "unknown key 'bogus'\n$");
}

// The line names the device and the reason, the text escaped: a rate no
// board can keep, a text with line breaks.
TEST_F(kelsimEnvStart, ARefusedTextIsReportedOnOneLine) {
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"usb pid=0x8008 rate=1e30",
       "^KELSIM refused, nothing is simulated: device 1 \\('usb pid=0x8008 rate=1e30'\\): "
       "rate '1e30' outside 0.001 to 100000000 Hz\n$"},
      {"usb pid=0x8040\r\n bogus=1\n",
       "^KELSIM refused, nothing is simulated: device 1 \\('usb pid=0x8040\\\\r\\\\n "
       "bogus=1'\\): unknown key 'bogus'\n$"},
  };
  // Each case gets its own child process, so each setenv is read by a fresh bus.
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          setenv("KELSIM", c.text, 1);
          std::exit(kelsim::Bus::Instance().Boards().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), c.line);
  }
}

}  // namespace
