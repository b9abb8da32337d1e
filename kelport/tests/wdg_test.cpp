/*
 * Tests Kelport's watchdog calls against one simulated watchdog card at port base 0x320. The tests
 * check when a card counts as prepared, what bytes timeouts, reset durations and pets send to
 * counters 0, 1 and 2, and how start, stop, status and temperature behave. They also cover
 * interrupt actions that run on a returned thread and end in ExitWindowsEx calls, how abort and
 * CloseCard end that thread, and the emergency reboot. Wdg::SetUp adds the card before any Load,
 * so the card is listed. Prepare then loads, runs WDGInit and clears the logs, so each expected
 * access list starts after init.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <future>
#include <iomanip>
#include <limits>
#include <string>
#include <vector>

#include "kelcommon/wdgaction.h"
#include "kelport_fixture.h"
#include "wait_ended.h"
#include "win/power.h"
#include "win/version.h"
#include "win/waitable.h"

namespace {

// Port base of the card added in SetUp; Wr and Rd add their offset to it.
constexpr uint16_t kBase = 0x320;
// Index of the only card listed at load, the one SetUp adds.
constexpr int32_t kCard = 0;

using Access = portio::PortAccess;
// Expected one-byte write to kBase+offset, in PortAccess field order: write flag, port, width,
// value.
Access Wr(uint16_t offset, uint32_t value) { return {true, uint16_t(kBase + offset), 1, value}; }
// Expected one-byte read, whose value is what the simulated port returned.
Access Rd(uint16_t offset, uint32_t value) { return {false, uint16_t(kBase + offset), 1, value}; }

class Wdg : public KelportTest {
 protected:
  // The card must exist before Load, because a card added later is not listed (see
  // InitOpensTheCardAndTouchesNoPort).
  void SetUp() override {
    KelportTest::SetUp();
    win::ClearPowerCalls();
    portio::AddCard(0x22C0, kBase, portio::Model::wdg);
  }
  // The logs are cleared after WDGInit, so PortAccesses and Requests hold only what the test's own
  // calls did.
  void Prepare() {
    Load();
    ASSERT_EQ(k.WDGInit(kCard), KELPORT_TRUE);
    portio::ClearLogs();
  }
  // Only the ExitWindowsEx lines count as an action taken; privilege lookups also go into
  // PowerCalls.
  std::vector<std::string> ExitCalls() {
    std::vector<std::string> out;
    for (const std::string& line : win::PowerCalls())
      if (line.starts_with("ExitWindowsEx")) out.push_back(line);
    return out;
  }
};

// Until WDGInit, every watchdog call fails with ERROR_INVALID_ACCESS_TO_LOCATION without opening
// the card, and CloseCard undoes the preparation.
TEST_F(Wdg, EveryCallButInitNeedsAPreparedOpenCard) {
  Load();
  SetLastError(0);
  EXPECT_EQ(k.WDGPet(kCard), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  // An unprepared card reads as status 4096, not 0.
  EXPECT_EQ(k.WDGReadStatus(kCard), 4096u);
  EXPECT_EQ(k.WDGStop(kCard), 0u);
  EXPECT_EQ(k.WDGSetTimeout(kCard, 1000, 1.0), 0.0);
  EXPECT_TRUE(portio::Requests().empty()) << "a watchdog call never opens the card";
  // A relative port read opens the card, but that alone does not prepare it.
  k.RelInPortB(kCard, 0);
  EXPECT_EQ(k.WDGStart(kCard), 0u) << "open is not enough";
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_EQ(k.WDGInit(kCard), KELPORT_TRUE);
  EXPECT_EQ(k.WDGStart(kCard), KELPORT_TRUE);
  EXPECT_EQ(k.CloseCard(kCard), 1u);
  EXPECT_EQ(k.WDGStop(kCard), 0u) << "CloseCard unprepares";
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  k.RelInPortB(kCard, 0);
  EXPECT_EQ(k.WDGStop(kCard), 0u) << "opened again, the card needs WDGInit again";
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
}

// The card list is fixed at Load, so card 1 stays unknown and WDGInit reports
// ERROR_INVALID_PARAMETER.
TEST_F(Wdg, InitOpensTheCardAndTouchesNoPort) {
  Prepare();
  EXPECT_TRUE(portio::PortAccesses().empty());
  portio::AddCard(0x22C0, 0x400);  // plugged after load: not listed
  EXPECT_EQ(k.WDGInit(1), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_PARAMETER));
}

TEST_F(Wdg, SetTimeoutStopsAndReloadsTheCounters) {
  Prepare();
  EXPECT_EQ(k.WDGStart(kCard), KELPORT_TRUE);
  EXPECT_TRUE(portio::Watchdog(kCard).running);
  portio::ClearLogs();
  // At 0.894886 MHz, counter 0's full count of 65535 takes 73.2328 ms. So 1000 ms is 13.65 of
  // those periods, rounded to 14 (counter 1's load), and the time actually set is 14 × 73.2328 =
  // 1025.259 ms.
  EXPECT_DOUBLE_EQ(k.WDGSetTimeout(kCard, 1000, 0.894886), 1025.2590832798815);
  const std::vector<Access> expected = {
      Rd(7, 0),    Wr(3, 0xB0), Wr(3, 0xB2), Wr(3, 0x34), Wr(0, 0xFF),
      Wr(0, 0xFF), Wr(3, 0x74), Wr(1, 14),   Wr(1, 0),
  };
  EXPECT_EQ(portio::PortAccesses(), expected);
  auto state = portio::Watchdog(kCard);
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.count[0], 0xFFFF);
  EXPECT_EQ(state.count[1], 14);
}

// One row of the timeout table: the inputs, the time WDGSetTimeout should return, counter 1's
// expected load, and the last error left.
struct TimeoutCase {
  double ms, MHz;
  double result;
  int counts;       // counter 1's load; -1: nothing written
  DWORD lastError;  // 183 is the open check's, left on success
};

// Digits enough to tell the cases at a range's end from those one past it.
void PrintTo(const TimeoutCase& c, std::ostream* os) {
  *os << std::setprecision(10) << c.ms << " ms at " << c.MHz << " MHz";
}

// The fixture takes its SetUp and Prepare from Wdg and its row from the parameter.
class WdgTimeout : public Wdg, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(WdgTimeout, LoadsTheCountAndReturnsTheTimeoutSet) {
  const TimeoutCase& c = GetParam();
  Prepare();
  // Clearing the error after Prepare shows that the 183 seen on success comes from WDGSetTimeout's
  // own open check.
  SetLastError(0);
  const double result = k.WDGSetTimeout(kCard, c.ms, c.MHz);
  // The tolerance is relative, so a row expecting 0.0 must match exactly.
  EXPECT_NEAR(result, c.result, std::abs(c.result) * 1e-12);
  EXPECT_THAT(GetLastError(), IsResult(c.lastError));
  // A rejected time or clock must not even do the stopping read of offset 7.
  if (c.counts < 0) {
    EXPECT_TRUE(portio::PortAccesses().empty());
  } else {
    EXPECT_EQ(portio::Watchdog(kCard).count[1], c.counts);
  }
}

// Left by a successful call, since its open check finds the card already open.
constexpr DWORD kOpen = ERROR_ALREADY_EXISTS;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The period is 65535/MHz µs. For 10 ms at 1 MHz the period is 65.535 ms, so 0.15 periods round to
// 0, become 1, and give 65.535. For 4,000,000 ms at 2 MHz, 122072 periods of 32.7675 ms are cut to
// 16 bits as 56536, and 56536 × 32.7675 = 1,852,543.38.
INSTANTIATE_TEST_SUITE_P(
    Table, WdgTimeout,
    ::testing::Values(TimeoutCase{1000, 0.894886, 1025.2590832798815, 14, kOpen},
                      TimeoutCase{10, 1.0, 65.535, 1, kOpen},  // 0 counts become 1
                      // 2.5 and 3.5 counts exactly: to the even count
                      TimeoutCase{163.8375, 1.0, 131.07, 2, kOpen},
                      TimeoutCase{229.3725, 1.0, 262.14, 4, kOpen},
                      TimeoutCase{4000000, 2.0, 1852543.38, 56536,
                                  kOpen},  // 122072 keeps its low 16 bits
                      // the ranges' ends: times up to 4,800,000 ms above 0.89 MHz,
                      // up to 2,060,000 ms above 2 MHz, none below 0
                      TimeoutCase{4800001, 0.89, 4800033.758426966, 65187, kOpen},
                      TimeoutCase{4800001, 0.8900001, 0.0, -1, kOpen},
                      TimeoutCase{4800000, 1.0, 505078.245, 7707, kOpen},
                      TimeoutCase{4800001, 1.0, 0.0, -1, kOpen},
                      TimeoutCase{2060001, 2.0, 2059994.4225, 62867, kOpen},
                      TimeoutCase{2060000, 2.5, 342040.272, 13048, kOpen},
                      TimeoutCase{2060001, 2.5, 0.0, -1, kOpen},
                      TimeoutCase{0, 1.0, 65.535, 1, kOpen},
                      TimeoutCase{-1, 1.0, 0.0, -1, kOpen},
                      // clocks and times that have no count
                      TimeoutCase{1000, 0.0, 0.0, -1, ERROR_INVALID_PARAMETER},
                      TimeoutCase{1000, -1.0, 0.0, -1, ERROR_INVALID_PARAMETER},
                      TimeoutCase{1000, kNaN, 0.0, -1, ERROR_INVALID_PARAMETER},
                      TimeoutCase{1000, kInf, 0.0, -1, ERROR_INVALID_PARAMETER},
                      TimeoutCase{kNaN, 0.5, 0.0, -1, ERROR_INVALID_PARAMETER},
                      TimeoutCase{kInf, 0.5, 0.0, -1, ERROR_INVALID_PARAMETER},
                      TimeoutCase{1e300, 0.5, 0.0, -1, ERROR_INVALID_PARAMETER}));

// One row of the reset-duration table: the inputs, the expected return, the byte values written in
// order, and the last error.
struct ResetCase {
  double ms, MHz;
  double result;
  std::vector<uint32_t> writes;  // the bytes written, in order
  DWORD lastError;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.ms << " ms at " << c.MHz << " MHz"; }

class WdgReset : public Wdg, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(WdgReset, ProgramsCounterTwo) {
  const ResetCase& c = GetParam();
  Prepare();
  SetLastError(0);
  // EXPECT_DOUBLE_EQ: the duration returned must equal counts/MHz µs to within a few ulps.
  EXPECT_DOUBLE_EQ(k.WDGSetResetDuration(kCard, c.ms, c.MHz), c.result);
  EXPECT_THAT(GetLastError(), IsResult(c.lastError));
  std::vector<uint32_t> writes;
  // WDGSetResetDuration never reads the card, so only the written values are compared.
  for (const Access& a : portio::PortAccesses()) {
    ASSERT_TRUE(a.write);
    writes.push_back(a.value);
  }
  EXPECT_EQ(writes, c.writes);
}

// Counts are ms × 1000 × MHz, sent low byte first: 10 ms at 1 MHz is 10000 = 0x2710, sent as 0x10
// then 0x27. 2 ms at 0.0001 MHz is 0.2 counts, made 1, giving 10 ms. Past 65535 counts, and for 1
// ms or less, only the first control byte goes out and the result is 0.
INSTANTIATE_TEST_SUITE_P(
    Table, WdgReset,
    ::testing::Values(ResetCase{10, 1.0, 10.0, {0xB2, 0xB4, 0x10, 0x27}, kOpen},  // 10,000 counts
                      ResetCase{70, 1.0, 0.0, {0xB2}, kOpen},  // 70,000: too many
                      ResetCase{65.535, 1.0, 65.535, {0xB2, 0xB4, 0xFF, 0xFF}, kOpen},  // the most
                      ResetCase{65.536, 1.0, 0.0, {0xB2}, kOpen},  // one count past it
                      ResetCase{0, 1.0, 0.0, {0xB0}, kOpen}, ResetCase{1, 1.0, 0.0, {0xB2}, kOpen},
                      ResetCase{2, 0.0001, 10.0, {0xB2, 0xB4, 1, 0}, kOpen},  // 0 counts become 1
                      ResetCase{5, 0.0005, 4.0, {0xB2, 0xB4, 2, 0}, kOpen},   // 2.5 rounds to 2
                      ResetCase{7, 0.0005, 8.0, {0xB2, 0xB4, 4, 0}, kOpen},   // 3.5 rounds to 4
                      ResetCase{-1, 1.0, 0.0, {}, kOpen},
                      // 1 ms or less uses no clock: its control word goes out whatever the clock
                      ResetCase{0, 0.0, 0.0, {0xB0}, kOpen}, ResetCase{1, kNaN, 0.0, {0xB2}, kOpen},
                      ResetCase{0.5, -1.0, 0.0, {0xB2}, kOpen},
                      ResetCase{1, kInf, 0.0, {0xB2}, kOpen},
                      ResetCase{10, 0.0, 0.0, {}, ERROR_INVALID_PARAMETER},
                      ResetCase{10, kNaN, 0.0, {}, ERROR_INVALID_PARAMETER},
                      ResetCase{kInf, 1.0, 0.0, {}, ERROR_INVALID_PARAMETER}));

// After WDGInit alone, a pet reloads counter 0 with 0xFFFF and counter 1 with 636 = 0x027C, low
// byte first.
TEST_F(Wdg, PetReloadsBothCountersWithTheirCounts) {
  Prepare();
  EXPECT_EQ(k.WDGPet(kCard), KELPORT_TRUE);
  const std::vector<Access> expected = {Wr(3, 0x36), Wr(0, 0xFF), Wr(0, 0xFF),
                                        Wr(3, 0x74), Wr(1, 0x7C), Wr(1, 0x02)};  // 636
  EXPECT_EQ(portio::PortAccesses(), expected);
}

// The card's counters, as the tests read them, change only with a complete
// load, so a sequence that left out a high byte shows as the old count.
TEST_F(Wdg, ACounterTakesItsCountOnlyWithTheHighByte) {
  Prepare();
  ASSERT_EQ(k.WDGPet(kCard), KELPORT_TRUE);
  ASSERT_EQ(portio::Watchdog(kCard).count[1], 636);
  // The control byte 0x74 and a low byte are written, but the high byte is not yet.
  EXPECT_EQ(k.RelOutPortB(kCard, 3, 0x74), 0u);
  EXPECT_EQ(k.RelOutPortB(kCard, 1, 0x2C), 0u);
  EXPECT_EQ(portio::Watchdog(kCard).count[1], 636) << "low byte alone";
  // The high byte completes 0x0B2C = 2860.
  EXPECT_EQ(k.RelOutPortB(kCard, 1, 0x0B), 0u);
  EXPECT_EQ(portio::Watchdog(kCard).count[1], 2860);
}

// Start writes offset 7, status is the byte at offset 4, and temperature is read from offset 5 (30
// there reads as 29.0). Stop reads offset 7.
TEST_F(Wdg, StartStopStatusAndTemperature) {
  Prepare();
  portio::SetPort(kBase + 4, 0x5A);
  portio::SetPort(kBase + 5, 30);
  EXPECT_EQ(k.WDGStart(kCard), KELPORT_TRUE);
  EXPECT_TRUE(portio::Watchdog(kCard).running);
  EXPECT_EQ(k.WDGReadStatus(kCard), 0x5Au);
  EXPECT_DOUBLE_EQ(k.WDGReadTemp(kCard), 29.0);
  EXPECT_EQ(k.WDGStop(kCard), KELPORT_TRUE);
  EXPECT_FALSE(portio::Watchdog(kCard).running);
  const std::vector<Access> expected = {Wr(7, 0), Rd(4, 0x5A), Rd(5, 30), Rd(7, 0)};
  EXPECT_EQ(portio::PortAccesses(), expected);
}

// A failed read gives 0.0 degrees and status 0xAA55, which differs from the 4096 of an unprepared
// card.
TEST_F(Wdg, FailedPortReadsAreNotStatusOrTemperature) {
  Prepare();
  portio::FailNext(kCard, IOCTL_PORTIO_PORT_READ, ERROR_GEN_FAILURE);
  EXPECT_DOUBLE_EQ(k.WDGReadTemp(kCard), 0.0);
  portio::FailNext(kCard, IOCTL_PORTIO_PORT_READ, ERROR_GEN_FAILURE);
  EXPECT_EQ(k.WDGReadStatus(kCard), 0xAA55u);
}

// The second argument picks the second table. Actions 0 and 1 give 0, and the action rows make no
// exit call for them.
TEST(WDGActionFlags, MapToExitWindowsFlags) {
  const uint32_t older[] = {0, 0, 1, 2, 5, 6};
  const uint32_t newer[] = {0, 0, 2, 2, 6, 6};
  for (uint32_t action = 0; action <= 5; ++action) {
    EXPECT_EQ(kelcommon::WDGExitFlags(action, false), older[action]) << action;
    EXPECT_EQ(kelcommon::WDGExitFlags(action, true), newer[action]) << action;
  }
}

// One interrupt-action row: the action, the reported Windows version, the one ExitWindowsEx line
// expected, and whether the watchdog ends up stopped.
struct ActionCase {
  uint32_t action;
  bool nt50;             // Windows 2000 rather than a current Windows
  std::string exitCall;  // empty: none
  bool stops;
};

void PrintTo(const ActionCase& c, std::ostream* os) {
  *os << "action " << c.action << (c.nt50 ? " on NT 5.0" : " on 10.0");
}

class WdgAction : public Wdg, public ::testing::WithParamInterface<ActionCase> {};

// WDGHandleIRQ returns a thread that waits in the driver for the interrupt. While that wait is
// pending, a second action is refused. After the interrupt, the thread runs the action and ends
// with exit code ERROR_CANCELLED.
TEST_P(WdgAction, TheInterruptRunsTheAction) {
  const ActionCase& c = GetParam();
  if (c.nt50) win::SetReportedVersion(5, 0, 2195, VER_PLATFORM_WIN32_NT);
  Prepare();
  EXPECT_EQ(k.WDGStart(kCard), KELPORT_TRUE);
  portio::ClearLogs();
  // The handle comes back in the 32-bit result and is widened to a pointer.
  const auto thread = reinterpret_cast<HANDLE>(uintptr_t{k.WDGHandleIRQ(kCard, c.action)});
  ASSERT_NE(thread, nullptr);
  // Firing before the thread's wait is pending in the driver would wake nothing.
  ASSERT_TRUE(portio::WaitForPending(kCard, 1, kTimeoutMs));
  EXPECT_EQ(k.WDGHandleIRQ(kCard, c.action), 0u) << "one action at a time";
  EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_FUNCTION));
  portio::FireInterrupt(kCard);
  ASSERT_EQ(WaitForSingleObject(thread, kTimeoutMs), WAIT_OBJECT_0);
  DWORD exitCode = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
  EXPECT_THAT(exitCode, IsResult(ERROR_CANCELLED));
  CloseHandle(thread);

  EXPECT_EQ(ExitCalls(),
            c.exitCall.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.exitCall});
  EXPECT_EQ(!portio::Watchdog(kCard).running, c.stops);
  // Stopping reads offset 7; a shutdown without a stop reloads counter 1
  // in mode 3 with 2860.
  std::vector<Access> traffic;
  if (c.stops) {
    traffic = {Rd(7, 0)};
  } else if (!c.exitCall.empty()) {
    traffic = {Wr(3, 0x76), Wr(1, 0x2C), Wr(1, 0x0B)};
  }
  EXPECT_EQ(portio::PortAccesses(), traffic);
  const auto calls = win::PowerCalls();
  // The shutdown privilege is enabled exactly when an ExitWindowsEx call was made.
  const bool privileged =
      std::find(calls.begin(), calls.end(), "EnablePrivilege SeShutdownPrivilege") != calls.end();
  EXPECT_EQ(privileged, !c.exitCall.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, WdgAction,
    ::testing::Values(ActionCase{0, false, "", false}, ActionCase{1, false, "", true},
                      ActionCase{2, false, "ExitWindowsEx flags=2 reason=0", false},
                      ActionCase{2, true, "ExitWindowsEx flags=1 reason=0", false},
                      ActionCase{3, true, "ExitWindowsEx flags=2 reason=0", true},
                      ActionCase{4, true, "ExitWindowsEx flags=5 reason=0", false},
                      ActionCase{4, false, "ExitWindowsEx flags=6 reason=0", false},
                      ActionCase{5, true, "ExitWindowsEx flags=6 reason=0", true}));

// 0xFFFFFFFF checks that a large action number is refused rather than wrapped.
TEST_F(Wdg, HandleIRQRefusesActionsAboveFive) {
  Prepare();
  for (uint32_t action : {6u, 7u, 0xFFFFFFFFu}) {
    EXPECT_EQ(k.WDGHandleIRQ(kCard, action), 0u);
    EXPECT_THAT(GetLastError(), IsResult(ERROR_INVALID_PARAMETER));
  }
}

// After an abort, the thread ends without calling ExitWindowsEx, and the card's one action slot is
// free again.
TEST_F(Wdg, AbortEndsTheActionThreadWithoutActing) {
  Prepare();
  const auto thread = reinterpret_cast<HANDLE>(uintptr_t{k.WDGHandleIRQ(kCard, 4)});
  ASSERT_TRUE(portio::WaitForPending(kCard, 1, kTimeoutMs));
  EXPECT_EQ(k.AbortRequest(kCard), KELPORT_TRUE);
  ASSERT_EQ(WaitForSingleObject(thread, kTimeoutMs), WAIT_OBJECT_0);
  EXPECT_TRUE(ExitCalls().empty());
  EXPECT_NE(k.WDGHandleIRQ(kCard, 0), 0u) << "the card takes a new action";
}

// An abort ends the action thread although its wait had not yet reached
// the driver (held at the driver's door while the abort goes through).
TEST_F(Wdg, AbortEndsAnActionThreadWhoseWaitHadNotReachedTheDriver) {
  // Ten rounds repeat the race of an abort that comes before the wait enters the driver.
  Prepare();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Waits are held before entering the driver until ReleaseWaits.
    portio::HoldWaits(kCard);
    const auto thread = reinterpret_cast<HANDLE>(uintptr_t{k.WDGHandleIRQ(kCard, 4)});
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(portio::WaitForHeld(kCard, 1, kTimeoutMs));
    EXPECT_EQ(k.AbortRequest(kCard), KELPORT_TRUE);
    portio::ReleaseWaits(kCard);
    ASSERT_EQ(WaitForSingleObject(thread, kTimeoutMs), WAIT_OBJECT_0);
    CloseHandle(thread);
    // No released wait is left pending in the driver after the abort.
    EXPECT_EQ(portio::PendingWaits(kCard), 0);
  }
  EXPECT_TRUE(ExitCalls().empty());
  EXPECT_TRUE(portio::PortAccesses().empty()) << "no action touched the card";
}

// However CloseCard meets the action thread (before or during its wait), the
// thread ends, the card stays closed and no later interrupt can act.
TEST_F(Wdg, CloseCardEndsTheActionForGood) {
  Prepare();
  const auto thread = reinterpret_cast<HANDLE>(uintptr_t{k.WDGHandleIRQ(kCard, 2)});
  ASSERT_NE(thread, nullptr);
  // CloseCard can meet the thread before or during its wait; either way it must end.
  EXPECT_EQ(k.CloseCard(kCard), 1u);
  ASSERT_EQ(WaitForSingleObject(thread, kTimeoutMs), WAIT_OBJECT_0);
  EXPECT_EQ(portio::PendingWaits(kCard), 0);
  // With the card closed, the interrupt finds nothing and FireInterrupt returns 0.
  EXPECT_EQ(portio::FireInterrupt(kCard), 0);
  // Unloading before reading the request log means a wait made during teardown would show as the
  // last request.
  Unload();
  EXPECT_TRUE(ExitCalls().empty());
  const auto requests = portio::Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().code, IOCTL_PORTIO_IRQ_WAIT) << "no wait after the close";
}

TEST_F(Wdg, EmergencyRebootForcesARebootThroughThePowerStandIn) {
  // The log path is set in the environment before Load; each reboot writes four lines to it.
  const std::string log = (folder_ / "power.log").string();
  setenv("KEL_POWER_LOG", log.c_str(), 1);
  Load();
  EXPECT_EQ(k.EmergencyReboot(), KELPORT_TRUE);
  // From here, ExitWindowsEx fails with ERROR_ACCESS_DENIED, which the second reboot passes on as
  // its last error.
  win::SetExitWindowsResult(FALSE, ERROR_ACCESS_DENIED);
  EXPECT_EQ(k.EmergencyReboot(), 0u);
  EXPECT_THAT(GetLastError(), IsResult(ERROR_ACCESS_DENIED));
  unsetenv("KEL_POWER_LOG");
  const std::vector<std::string> expected = {
      "LookupPrivilegeValueA SeShutdownPrivilege", "OpenProcessToken access=0x20",
      "EnablePrivilege SeShutdownPrivilege", "ExitWindowsEx flags=6 reason=0"};
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Eight lines are two reboots of four lines each. Only the first reboot's lines are compared,
  // and the whole file must match PowerCalls.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), expected);
  EXPECT_EQ(win::PowerCalls(), lines);
}

// A pipe named as the power log would hold the reboot until someone read
// it: the reboot goes through at once, and the pipe is never written.
TEST_F(Wdg, EmergencyRebootNeverWaitsOnAPipeNamedAsThePowerLog) {
  const std::string fifo = (folder_ / "power.log").string();
  // A FIFO at the log path would block a writer until a reader opened it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("KEL_POWER_LOG", fifo.c_str(), 1);
  Load();
  auto reboot = std::async(std::launch::async, [&] { return k.EmergencyReboot(); });
  int reader = -1;
  // The callback opens the FIFO's read end without blocking. If it opened, that end is closed
  // afterwards.
  const uint32_t result =
      kel_test::WaitEnded(reboot, [&] { reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK); });
  if (reader >= 0) close(reader);
  unsetenv("KEL_POWER_LOG");
  EXPECT_EQ(result, KELPORT_TRUE);
  EXPECT_EQ(ExitCalls(), std::vector<std::string>{"ExitWindowsEx flags=6 reason=0"});
}

TEST_F(Wdg, OnWindows9xNoPrivilegeIsAdjusted) {
  // With a Windows 9x platform reported, the reboot is a bare ExitWindowsEx with no token or
  // privilege calls.
  win::SetReportedVersion(4, 10, 2222, VER_PLATFORM_WIN32_WINDOWS);
  Load();
  EXPECT_EQ(k.EmergencyReboot(), KELPORT_TRUE);
  EXPECT_EQ(win::PowerCalls(), std::vector<std::string>{"ExitWindowsEx flags=6 reason=0"});
}

}  // namespace
