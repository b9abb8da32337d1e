// The firmware-2.0 extras: request 0x3C and its sub-commands, the watchdog,
// latch and debounce reads, and the plug-and-play record as the board gave
// it.
#include <sys/mman.h>

#include <array>
#include <cmath>
#include <functional>

#include "kelsim/extras_board.h"
#include "result_code.h"
#include "sim_fixture.h"

namespace kelbus_test {
namespace {

using kelsim::ExtrasModel;
using kelsim::Fault;
using kelsim::RequestKind;
using kelsim::SetupPacket;

// The product id PlugOne expects to find in slot 0 after rescanning.
constexpr uint16_t ThreeBytes = 0x8032;  // 3 digital bytes
// Vendor request that carries every firmware-2.0 sub-command below; the sub-command travels in
// wIndex.
constexpr uint8_t ReqExtras = 0x3C;
// Only the defaults commands put this word in wValue; the other sub-commands send 0 there, or a
// divisor value for the tick rate.
constexpr uint16_t Guard = ExtrasModel::GuardWord;

// A page the caller cannot read or write.
class NoAccessPage {
 public:
  // PROT_NONE makes any access to the page fault. The tests below expect ERROR_NOACCESS when it is
  // passed as a data buffer and ERROR_INTERNAL_ERROR when it is a size or value pointer; the
  // destructor unmaps the 4096 bytes.
  NoAccessPage() : p_(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~NoAccessPage() { munmap(p_, 4096); }
  void* get() const { return p_; }

 private:
  void* p_;
};

class Fw20Test : public SimBus {
 protected:
  BoardPtr board;

  // The only board, in slot 0, with its record open and an empty log.
  void PlugOne(bool fw20, std::vector<uint8_t> pnp = {}) {
    kelsim::ResetMachine();
    kelsim::BoardConfig c = Board(ThreeBytes);
    c.fw20 = fw20;
    board = bus.Plug(c);
    // An empty pnp leaves the board's own record in place.
    if (!pnp.empty()) board->SetPnpData(pnp);
    Rescan();
    ASSERT_EQ(SlotPID(0), ThreeBytes);
    // Clearing after the rescan keeps the requests made while the record opened out of Sent() and
    // LastData().
    board->ClearLog();
  }

  std::shared_ptr<ExtrasModel> Extras() const { return board->Model<ExtrasModel>(); }
  std::vector<SetupPacket> Sent() const { return ControlSetups(board); }
  // Reads the newest log entry, so at least one transfer must be logged since the last ClearLog.
  std::vector<uint8_t> LastData() const { return board->Log().back().outData; }
};

// Every export of the family, called with good arguments.
std::vector<std::pair<const char*, std::function<uint32_t()>>> EveryCall() {
  // Static so the returned lambdas can still use them after EveryCall returns; buf starts as {2,
  // 0} and is shared by every call, any of which may overwrite it.
  static uint8_t buf[64] = {2, 0};
  static uint32_t size = 0;
  static double value = 0;
  // s stores n in the shared size and hands back its address, so each call gets a fresh size even
  // after an earlier call changed it.
  auto s = [](uint32_t n) {
    size = n;
    return &size;
  };
  // Where a call reads a value, the comma operator sets the static value right before the call
  // reads it through &value.
  return {
      {"QuerySimplePNPData", [=] { return Kelbus_QuerySimplePNPData(0, buf, s(8)); }},
      {"SaveStateAsDefaults", [] { return Kelbus_SaveStateAsDefaults(0); }},
      {"RestoreFactoryDefaults", [] { return Kelbus_RestoreFactoryDefaults(0); }},
      {"SetDefaultsTable", [=] { return Kelbus_SetDefaultsTable(0, buf, s(4)); }},
      {"GetDefaultsTable", [=] { return Kelbus_GetDefaultsTable(0, buf, s(4)); }},
      {"SetGlobalTickRate", [] { return value = 1000, Kelbus_SetGlobalTickRate(0, &value); }},
      {"WDG_SetConfig", [=] { return value = 1, WDG_SetConfig(0, &value, buf, s(4)); }},
      {"WDG_GetStatus", [=] { return WDG_GetStatus(0, buf, s(4)); }},
      {"WDG_Pet", [] { return WDG_Pet(0, 0); }},
      {"Automap_ClearTable", [] { return DIO_Automap_ClearTable(0); }},
      {"Automap_SetTable", [=] { return DIO_Automap_SetTable(0, buf, s(4)); }},
      {"Automap_AddEntry", [] { return DIO_Automap_AddEntry(0, buf); }},
      {"PWM_Start", [=] { return DIO_PWM_Start(0, buf, s(4)); }},
      {"Latch_SetDivisor", [] { return DIO_Latch_SetDivisor(0, buf); }},
      {"Latch_Reset", [] { return DIO_Latch_Reset(0); }},
      {"Latch_Read", [=] { return DIO_Latch_Read(0, buf, buf + 8, buf + 16, s(3)); }},
      {"Deb_SetConfig", [=] { return DIO_Deb_SetConfig(0, buf, s(4)); }},
      {"Deb_ReadAll", [] { return DIO_Deb_ReadAll(0, buf); }},
  };
}

// Without firmware 2.0 each call asks the board again and sends nothing
// else: an older firmware's answer gives 50, a board that stalls the
// question its failure. With it, every call succeeds and the question was
// asked once, when the record opened.
TEST_F(Fw20Test, EveryCallNeedsFirmware20) {
  PlugOne(false);
  // Two answers to the version question: a three-byte answer from older firmware gives
  // ERROR_NOT_SUPPORTED, and no answer at all, a stall, gives ERROR_GEN_FAILURE.
  for (const auto& [answer, rc] : {std::pair{std::optional<std::vector<uint8_t>>{{3, 0, 0}},
                                             ERROR_NOT_SUPPORTED},
                                   std::pair{std::optional<std::vector<uint8_t>>{},
                                             ERROR_GEN_FAILURE}}) {
    board->SetFirmware20Answer(answer);
    for (const auto& [name, call] : EveryCall()) {
      // Clearing before each call shows that each call repeats the question rather than keeping
      // the first answer.
      board->ClearLog();
      EXPECT_THAT(call(), IsResult(rc)) << name;
      // The question is a vendor IN request 0xA3 with wValue 0x8000, wIndex 1 and three bytes
      // asked for, and it is the only request sent.
      EXPECT_EQ(Sent(), (std::vector<SetupPacket>{{0xC0, 0xA3, 0x8000, 1, 3}})) << name;
    }
  }
  PlugOne(true);
  for (const auto& [name, call] : EveryCall()) EXPECT_THAT(call(), IsResult(0)) << name;
  // PlugOne cleared the log after the record opened, so any 0xA3 here would be a call asking
  // again.
  for (const SetupPacket& s : Sent()) EXPECT_NE(s.bRequest, 0xA3);
}

TEST_F(Fw20Test, TickDivisorIsAlwaysUnsupported) {
  PlugOne(true);
  // Both slot 0, which holds a 2.0 board, and slot 40 get the same refusal without any request
  // reaching the board.
  EXPECT_THAT(DIO_Automap_SetTickDivisor(0, 5), IsResult(ERROR_NOT_SUPPORTED));
  EXPECT_THAT(DIO_Automap_SetTickDivisor(40, 5), IsResult(ERROR_NOT_SUPPORTED));
  EXPECT_TRUE(board->Log().empty());
}

TEST_F(Fw20Test, PNPDataAfterItsSizeByte) {
  // The first byte, 15, is the record's length and is not handed over; the 14 bytes after it are.
  const std::vector<uint8_t> record{15, 0x34, 0x12, 20, 7, 3, 1, 0, 1, 1, 16, 32, 23, 23, 1};
  PlugOne(true, record);
  uint8_t out[16] = {};
  uint32_t size = 4;
  ASSERT_THAT(Kelbus_QuerySimplePNPData(0, out, &size), IsResult(0));
  // size reports all 14 bytes although only 4 fit, and only 4 are copied, so out[4] keeps its 0.
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{0x34, 0x12, 20, 7, 0}));
  size = sizeof out;
  // With room for 16, all 14 bytes come back, and the byte after them is still 0.
  ASSERT_THAT(_Kelbus_GetPNPData(0, out, &size), IsResult(0));
  std::vector<uint8_t> whole(record.begin() + 1, record.end());
  whole.push_back(0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 15), whole);
  NoAccessPage page;
  size = 4;
  // A faulting buffer gives ERROR_NOACCESS; a faulting size pointer gives ERROR_INTERNAL_ERROR.
  EXPECT_THAT(Kelbus_QuerySimplePNPData(0, page.get(), &size), IsResult(ERROR_NOACCESS));
  EXPECT_THAT(Kelbus_QuerySimplePNPData(0, out, static_cast<uint32_t*>(page.get())),
              IsResult(ERROR_INTERNAL_ERROR));
}

TEST_F(Fw20Test, ABoardWithoutARecordReportsSizeZero) {
  // A first byte of 0xFF means no record: the call succeeds, reports size 0 and leaves out as it
  // was.
  PlugOne(true, {0xFF});
  uint8_t out[4] = {9, 9, 9, 9};
  uint32_t size = 4;
  ASSERT_THAT(Kelbus_QuerySimplePNPData(0, out, &size), IsResult(0));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(out[0], 9);
}

// ---- defaults -------------------------------------------------------------------

TEST_F(Fw20Test, DefaultsCommandsCarryTheGuardWord) {
  PlugOne(true);
  uint8_t table[5] = {1, 2, 3, 4, 5};
  uint32_t size = 5;
  // Each defaults command is a vendor OUT 0x3C with the guard word in wValue and its sub-command
  // in wIndex: 0x10 save, 0x22 set table, 0x11 factory restore. wLength is the table size, and a
  // null table of size 0 is still sent.
  ASSERT_THAT(Kelbus_SaveStateAsDefaults(0), IsResult(0));
  ASSERT_THAT(Kelbus_SetDefaultsTable(0, table, &size), IsResult(0));
  EXPECT_EQ(LastData(), std::vector<uint8_t>(table, table + 5));
  EXPECT_EQ(Extras()->DefaultsTable(), std::vector<uint8_t>(table, table + 5));
  ASSERT_THAT(Kelbus_RestoreFactoryDefaults(0), IsResult(0));
  size = 0;
  ASSERT_THAT(Kelbus_SetDefaultsTable(0, nullptr, &size), IsResult(0));
  EXPECT_EQ(Sent(), (std::vector<SetupPacket>{{0x40, ReqExtras, Guard, 0x10, 0},
                                              {0x40, ReqExtras, Guard, 0x22, 5},
                                              {0x40, ReqExtras, Guard, 0x11, 0},
                                              {0x40, ReqExtras, Guard, 0x22, 0}}));
  EXPECT_EQ(Extras()->Counted().saves, 1u);
  EXPECT_EQ(Extras()->Counted().factoryRestores, 1u);
}

TEST_F(Fw20Test, DefaultsTableLimitsAndFaults) {
  PlugOne(true);
  std::vector<uint8_t> big(1025);
  uint32_t size = 1025;
  // 1025 bytes is refused for both set and get before anything is sent.
  EXPECT_THAT(Kelbus_SetDefaultsTable(0, big.data(), &size), IsResult(ERROR_BAD_LENGTH));
  EXPECT_THAT(Kelbus_GetDefaultsTable(0, big.data(), &size), IsResult(ERROR_BAD_LENGTH));
  NoAccessPage page;
  size = 4;
  // The page as a table gives ERROR_NOACCESS for both set and get, and as the size pointer
  // ERROR_INTERNAL_ERROR; none of these refusals sends a request.
  EXPECT_THAT(Kelbus_SetDefaultsTable(0, page.get(), &size), IsResult(ERROR_NOACCESS));
  EXPECT_THAT(Kelbus_GetDefaultsTable(0, page.get(), &size), IsResult(ERROR_NOACCESS));
  EXPECT_THAT(Kelbus_SetDefaultsTable(0, big.data(), static_cast<uint32_t*>(page.get())),
              IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(Fw20Test, GetDefaultsTableHandsOverWhatCame) {
  PlugOne(true);
  // The board holds 6 bytes: a capacity of 16 gives all 6, a capacity of 4 the first 4, and a
  // capacity of 0 none.
  Extras()->SetDefaultsTable({1, 2, 3, 4, 5, 6});
  struct Case {
    uint32_t capacity;
    std::vector<uint8_t> got;
  } cases[] = {{16, {1, 2, 3, 4, 5, 6}}, {4, {1, 2, 3, 4}}, {0, {}}};
  for (const Case& c : cases) {
    std::vector<uint8_t> out(16, 0xEE);
    uint32_t size = c.capacity;
    ASSERT_THAT(Kelbus_GetDefaultsTable(0, out.data(), &size), IsResult(0));
    // size becomes the count delivered, and the byte right after them keeps its 0xEE, so nothing
    // past the delivered bytes is written.
    EXPECT_EQ(size, c.got.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + size), c.got);
    EXPECT_EQ(out[size], 0xEE);
    // The read asks for the caller's full capacity with sub-command 0x20 and wValue 0, so reads
    // carry no guard word.
    EXPECT_EQ(Sent().back(), (SetupPacket{0xC0, ReqExtras, 0, 0x20, uint16_t(c.capacity)}));
  }
  // A failed read leaves the buffer and its size alone.
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Fail, 31, 0, ReqExtras));
  std::vector<uint8_t> out(8, 0xEE);
  uint32_t size = 8;
  // The injected failure of the 0x3C IN request comes back as ERROR_GEN_FAILURE.
  EXPECT_THAT(Kelbus_GetDefaultsTable(0, out.data(), &size), IsResult(ERROR_GEN_FAILURE));
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(out, std::vector<uint8_t>(8, 0xEE));
}

// ---- the tick clock ------------------------------------------------------------

TEST_F(Fw20Test, GlobalTickRateSendsTheDivisorsComplement) {
  // The rate becomes a divisor, sent as 0xFFFF minus the divisor, and hz is rewritten to the rate
  // that divisor gives. The cases fit a 12 MHz base: 1000 Hz needs 12000 (0x2EE0), sent as 0xD11F;
  // 100 Hz would need 120000, so the largest divisor, 65535, is sent as 0 and hz becomes about
  // 183.108.
  PlugOne(true);
  struct Case {
    double hz;
    uint32_t rc;
    std::optional<uint16_t> wValue;
    double back;
  } cases[] = {
      {1000, 0, 0xD11F, 1000},
      {100, 0, 0, 183.10826276035706},
      {0, 0, 0, 0},
      {8000000, 0, 0xFFFD, 6000000},  // 1.5 rounds to 2
      {-5, ERROR_INTERNAL_ERROR, {}, -5},
      {24000000, ERROR_INTERNAL_ERROR, {}, 24000000},
  };
  // Worked cases: 8 MHz needs a divisor of 1.5, rounded to 2, which is sent as 0xFFFD and gives
  // back 6 MHz. 0 Hz sends 0 yet leaves hz at 0. A negative rate, or 24 MHz (a divisor of 0.5), is
  // refused with ERROR_INTERNAL_ERROR; nothing is sent and hz stays unchanged.
  for (const Case& c : cases) {
    board->ClearLog();
    double hz = c.hz;
    EXPECT_THAT(Kelbus_SetGlobalTickRate(0, &hz), IsResult(c.rc)) << c.hz;
    EXPECT_DOUBLE_EQ(hz, c.back) << c.hz;
    if (c.wValue) {
      EXPECT_EQ(Sent(), (std::vector<SetupPacket>{{0x40, ReqExtras, *c.wValue, 0x8001, 0}}));
      // The model holds the divisor itself, the complement undone.
      EXPECT_EQ(Extras()->TickDivisor(), 0xFFFF - *c.wValue);
    } else {
      EXPECT_TRUE(Sent().empty()) << c.hz;
    }
  }
}

// ---- watchdog ------------------------------------------------------------------

TEST_F(Fw20Test, WatchdogConfigStartsWithTheRoundedTimeout) {
  // The data is the timeout rounded half to even into two bytes, low byte first, followed by the
  // first size bytes of config. 2.5 gives 2 and 3.5 gives 4; values above 65535 clamp to 0xFFFF
  // and negatives to 0; 300 is 0x012C, sent as 2C 01.
  PlugOne(true);
  uint8_t config[3] = {7, 8, 9};
  struct Case {
    double timeout;
    uint32_t size;
    std::vector<uint8_t> sent;
  } cases[] = {{2.5, 0, {2, 0}},
               {3.5, 0, {4, 0}},
               {70000, 3, {0xFF, 0xFF, 7, 8, 9}},
               // from 65535 on the most: 65535.5 and 65536 would round to
               // 65536, which wraps to 0; below it rounded as any time
               {65534.5, 0, {0xFE, 0xFF}},
               {65535, 0, {0xFF, 0xFF}},
               {65535.5, 0, {0xFF, 0xFF}},
               {65536, 0, {0xFF, 0xFF}},
               {-1, 1, {0, 0, 7}},
               {300, 2, {0x2C, 0x01, 7, 8}}};
  for (const Case& c : cases) {
    double timeout = c.timeout;
    uint32_t size = c.size;
    ASSERT_THAT(WDG_SetConfig(0, &timeout, config, &size), IsResult(0)) << c.timeout;
    // Sub-command 0x41, with wLength the two timeout bytes plus size.
    EXPECT_EQ(Sent().back(), (SetupPacket{0x40, ReqExtras, 0, 0x41, uint16_t(c.sent.size())}));
    EXPECT_EQ(LastData(), c.sent) << c.timeout;
  }
  // The last case, 300, is the timeout left on the board.
  EXPECT_EQ(Extras()->WatchdogTimeout(), 300);
  board->ClearLog();
  double timeout = 1;
  uint32_t size = 1025;
  EXPECT_THAT(WDG_SetConfig(0, &timeout, config, &size), IsResult(ERROR_BAD_LENGTH));
  size = 2;
  // NaN and both infinities are refused as ERROR_INVALID_PARAMETER rather than clamped like 70000
  // and -1.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    timeout = bad;
    EXPECT_THAT(WDG_SetConfig(0, &timeout, config, &size), IsResult(ERROR_INVALID_PARAMETER))
        << bad;
  }
  timeout = 1;
  NoAccessPage page;
  size = 2;
  // A faulting config buffer gives ERROR_NOACCESS and a faulting timeout pointer
  // ERROR_INTERNAL_ERROR; since the ClearLog, none of these refusals has sent anything.
  EXPECT_THAT(WDG_SetConfig(0, &timeout, page.get(), &size), IsResult(ERROR_NOACCESS));
  EXPECT_THAT(WDG_SetConfig(0, static_cast<double*>(page.get()), config, &size),
              IsResult(ERROR_INTERNAL_ERROR));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(Fw20Test, WatchdogStatusAndPet) {
  PlugOne(true);
  Extras()->SetWatchdogStatus({1, 2, 3, 4, 5, 6});
  uint8_t out[8] = {};
  uint32_t size = 8;
  ASSERT_THAT(WDG_GetStatus(0, out, &size), IsResult(0));
  // Six status bytes into room for 8: size drops to 6.
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  ASSERT_THAT(WDG_Pet(0, 0), IsResult(0));
  EXPECT_THAT(WDG_Pet(0, 1), IsResult(ERROR_INVALID_FLAG_NUMBER));
  // Pet also goes out as the status read 0x2E with wIndex 0x41, but for 2 bytes, so the model
  // counts two watchdog reads; a flag of 1 is refused without a request.
  EXPECT_EQ(Sent(), (std::vector<SetupPacket>{{0xC0, 0x2E, 0, 0x41, 8}, {0xC0, 0x2E, 0, 0x41, 2}}));
  EXPECT_EQ(Extras()->Counted().watchdogReads, 2u);
  size = 1025;
  EXPECT_THAT(WDG_GetStatus(0, out, &size), IsResult(ERROR_BAD_LENGTH));
  NoAccessPage page;
  size = 4;
  EXPECT_THAT(WDG_GetStatus(0, page.get(), &size), IsResult(ERROR_NOACCESS));
  // The refusals for length 1025 and for a faulting buffer add no request, so the count stays at
  // 2.
  EXPECT_EQ(Sent().size(), 2u);
}

// ---- automap and PWM ------------------------------------------------------------

TEST_F(Fw20Test, AutomapTableEntriesAndClear) {
  PlugOne(true);
  uint8_t table[7] = {1, 2, 3, 4, 5, 6, 7};
  uint32_t size = 7;
  ASSERT_THAT(DIO_Automap_SetTable(0, table, &size), IsResult(0));
  // Seven bytes become six: the table is cut to an even count, and size reports what was sent.
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(Sent().back(), (SetupPacket{0x40, ReqExtras, 0, 0x81, 6}));
  uint8_t entry[2] = {0xAA, 0xBB};
  ASSERT_THAT(DIO_Automap_AddEntry(0, entry), IsResult(0));
  // AddEntry sends its two bytes as sub-command 0x84, and they are appended to the table; 0x82
  // clears the table, and a null table of size 0 still goes out as 0x81.
  EXPECT_EQ(Extras()->AutomapTable(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0xAA, 0xBB}));
  ASSERT_THAT(DIO_Automap_ClearTable(0), IsResult(0));
  EXPECT_TRUE(Extras()->AutomapTable().empty());
  size = 0;
  ASSERT_THAT(DIO_Automap_SetTable(0, nullptr, &size), IsResult(0));
  EXPECT_EQ(Sent(), (std::vector<SetupPacket>{{0x40, ReqExtras, 0, 0x81, 6},
                                              {0x40, ReqExtras, 0, 0x84, 2},
                                              {0x40, ReqExtras, 0, 0x82, 0},
                                              {0x40, ReqExtras, 0, 0x81, 0}}));
  board->ClearLog();
  size = 65;
  EXPECT_THAT(DIO_Automap_SetTable(0, table, &size), IsResult(ERROR_BAD_LENGTH));
  // 65 bytes is refused, and size is left as given.
  EXPECT_EQ(size, 65u);
  NoAccessPage page;
  EXPECT_THAT(DIO_Automap_AddEntry(0, page.get()), IsResult(ERROR_NOACCESS));
  EXPECT_TRUE(Sent().empty());
}

// The block is always 18 bytes: 0x64, then sixteen data bytes cut to an even count and
// zero-padded, and last the count of byte pairs. A size of 5 sends 4 bytes with a count of 2; a
// size of 16 gives a count of 8.
TEST_F(Fw20Test, PWMBlockIsMarkedPaddedAndCounted) {
  PlugOne(true);
  uint8_t table[16] = {1, 2, 3, 4, 5};
  struct Case {
    uint32_t size;
    uint32_t used;
  } cases[] = {{4, 4}, {5, 4}, {16, 16}, {0, 0}};
  for (const Case& c : cases) {
    uint32_t size = c.size;
    ASSERT_THAT(DIO_PWM_Start(0, table, &size), IsResult(0)) << c.size;
    EXPECT_EQ(size, c.used);
    std::vector<uint8_t> block(18, 0);
    block[0] = 0x64;
    std::copy(table, table + c.used, block.begin() + 1);
    block[17] = static_cast<uint8_t>(c.used / 2);
    EXPECT_EQ(Sent().back(), (SetupPacket{0x40, ReqExtras, 0, 0x71, 18}));
    EXPECT_EQ(Extras()->PwmBlock(), block) << c.size;
  }
  uint32_t size = 17;
  // 17 bytes do not fit the 16 data bytes and are refused.
  EXPECT_THAT(DIO_PWM_Start(0, table, &size), IsResult(ERROR_BAD_LENGTH));
}

// ---- latches and debounce --------------------------------------------------------

TEST_F(Fw20Test, LatchRecordPartsGoToTheirBuffers) {
  PlugOne(true);
  ASSERT_THAT(DIO_Latch_SetDivisor(0, std::array<uint8_t, 1>{42}.data()), IsResult(0));
  EXPECT_EQ(Extras()->LatchDivisor(), 42);
  // From the nine-byte record each buffer gets two bytes and a 0: first gets bytes 3 and 4, second
  // 6 and 7, third 0 and 1; size, given as 2, comes back as 3.
  Extras()->SetLatchRecord({0, 1, 2, 3, 4, 5, 6, 7, 8});
  uint8_t first[3] = {}, second[3] = {}, third[3] = {};
  uint32_t size = 2;
  ASSERT_THAT(DIO_Latch_Read(0, first, second, third, &size), IsResult(0));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::vector<uint8_t>(first, first + 3), (std::vector<uint8_t>{3, 4, 0}));
  EXPECT_EQ(std::vector<uint8_t>(second, second + 3), (std::vector<uint8_t>{6, 7, 0}));
  EXPECT_EQ(std::vector<uint8_t>(third, third + 3), (std::vector<uint8_t>{0, 1, 0}));
  // The read is vendor IN 0x14 for the whole nine-byte record.
  EXPECT_EQ(Sent().back(), (SetupPacket{0xC0, 0x14, 0, 0, 9}));
  ASSERT_THAT(DIO_Latch_Reset(0), IsResult(0));
  // After one Latch_Read and one Latch_Reset, the model has counted two latch reads.
  EXPECT_EQ(Extras()->Counted().latchReads, 2u);
}

TEST_F(Fw20Test, LatchReadRefusesAShortRecordAndBadBuffers) {
  PlugOne(true);
  Extras()->SetLatchRecord({1, 2, 3, 4, 5, 6, 7, 8, 9});
  // The injected fault shortens the answer to request 0x14, so the nine-byte record arrives
  // incomplete.
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 8, 0x14));
  uint8_t first[3] = {}, second[3] = {}, third[3] = {};
  uint32_t size = 3;
  // A short record gives ERROR_INVALID_DATA, and size and all three buffers are left untouched.
  EXPECT_THAT(DIO_Latch_Read(0, first, second, third, &size), IsResult(ERROR_INVALID_DATA));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(first[0] | second[0] | third[0], 0);
  board->ClearLog();
  NoAccessPage page;
  // Faulting buffers are refused before any request, for both the latch read and the debounce
  // read.
  EXPECT_THAT(DIO_Latch_Read(0, first, second, page.get(), &size), IsResult(ERROR_NOACCESS));
  EXPECT_THAT(DIO_Deb_ReadAll(0, page.get()), IsResult(ERROR_NOACCESS));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(Fw20Test, DebounceConfigAndInputs) {
  PlugOne(true);
  uint8_t config[4] = {9, 8, 7, 6};
  uint32_t size = 4;
  ASSERT_THAT(DIO_Deb_SetConfig(0, config, &size), IsResult(0));
  // The debounce config is sub-command 0x51, with the bytes as its data.
  EXPECT_EQ(Sent().back(), (SetupPacket{0x40, ReqExtras, 0, 0x51, 4}));
  EXPECT_EQ(Extras()->DebounceConfig(), std::vector<uint8_t>(config, config + 4));
  Extras()->SetDebouncedInputs({0x11, 0x22, 0x33});
  uint8_t inputs[4] = {0, 0, 0, 0xEE};
  // ReadAll reads three bytes with vendor IN 0x15 and writes exactly those, so the fourth byte
  // keeps 0xEE.
  ASSERT_THAT(DIO_Deb_ReadAll(0, inputs), IsResult(0));
  EXPECT_EQ(std::vector<uint8_t>(inputs, inputs + 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0xEE}));
  EXPECT_EQ(Sent().back(), (SetupPacket{0xC0, 0x15, 0, 0, 3}));
  size = 1025;
  // 1025 config bytes are refused.
  EXPECT_THAT(DIO_Deb_SetConfig(0, config, &size), IsResult(ERROR_BAD_LENGTH));
}

}  // namespace
}  // namespace kelbus_test
