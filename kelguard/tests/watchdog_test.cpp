// The USB watchdog: its arithmetic and requests, temperature and status,
// the event wait, the event thread's actions through the recording power
// stand-in, and the thread's end at close and at unload.
#include <cmath>
#include <functional>
#include <future>
#include <limits>

#include "kelguard_fixture.h"
#include "wait_ended.h"

namespace kelguard_test {
namespace {

constexpr uint8_t ReqWDG = 0x40;
const std::vector<uint8_t> DefaultBlock = {14, 1, 255, 10, 0, 1, 1, 1, 0, 1, 255, 0, 0, 0};

class Watchdog : public KelguardTest {
 protected:
  BoardPtr Ready(uint16_t pid = 0x8080) {
    auto board = LoadWithOne(pid);
    EXPECT_EQ(k.WDGInit(0), 0u);
    return board;
  }
  // The config-block writes the board received.
  static std::vector<std::vector<uint8_t>> BlockWrites(const BoardPtr& board) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& e : Controls(board))
      if (e.setup == Out(ReqWDG, 0, 0, e.setup.wLength) && e.setup.wLength > 0)
        out.push_back(e.outData);
    return out;
  }
  static bool ReadEnded(const BoardPtr& board, uint8_t pipe) {
    for (const auto& e : Requests(board, RequestKind::BulkIn))
      if (e.endpoint == pipe && e.ok) return true;
    return false;
  }
  static std::vector<std::string> ExitCalls() {
    std::vector<std::string> out;
    for (const auto& line : win::PowerCalls())
      if (line.rfind("ExitWindowsEx", 0) == 0 || line.rfind("EnablePrivilege", 0) == 0)
        out.push_back(line);
    return out;
  }
};

TEST_F(Watchdog, EveryCallButTheWaitsNeedsInit) {
  auto board = LoadWithOne();
  double ms = 1000;
  double temp = 1;
  uint32_t status = 0;
  EXPECT_THAT(k.WDGSetTimeout(0, &ms), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_THAT(k.WDGSetResetDuration(0, &ms), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_THAT(k.WDGStart(0), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_THAT(k.WDGPet(0), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_THAT(k.WDGStop(0), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_THAT(k.WDGReadTemp(0, &temp), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_THAT(k.WDGReadStatus(0, &status), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_THAT(k.WDGHandleIRQ(0, 0), IsResult(ERROR_INVALID_ACCESS_TO_LOCATION));
  EXPECT_EQ(temp, 0.0);
  EXPECT_EQ(status, 4096u);
  EXPECT_EQ(k.AbortWDGRequest(0), 0u) << "the abort needs no init";
  EXPECT_EQ(ControlSetups(board), std::vector<SetupPacket>{Out(ReqWDG, 0, 0x49)});
  board->ClearLog();
  EXPECT_EQ(k.WDGInit(0), 0u);
  EXPECT_TRUE(board->Log().empty()) << "init sends nothing";
  EXPECT_EQ(k.WDGPet(0), 0u);
  EXPECT_EQ(k.WDGStop(0), 0u);
  EXPECT_EQ(ControlSetups(board),
            (std::vector<SetupPacket>{Out(ReqWDG, 0, 0x50), Out(ReqWDG, 0, 0x44)}));
  EXPECT_THAT(k.WDGInit(1), IsResult(ERROR_FILE_NOT_FOUND));
}

struct TimeCase {
  double ms;
  uint16_t sent;    // wValue of the request, or the byte of the block
  double returned;  // what comes back at pMilliseconds
};

// The time-out in whole seconds, halves to even, modulo 65536, and never 0
// unless asked for exactly.
TEST_F(Watchdog, TimeoutWrapsToSixteenBits) {
  auto board = Ready();
  const TimeCase cases[] = {{1500, 2, 2000},         {2500, 2, 2000},
                            {3500, 4, 4000},         {400, 1, 1000},
                            {0, 0, 0},               {-0.4, 1, 1000},
                            {65535000, 65535, 65535000}, {65536000, 1, 1000},
                            {-1000, 65535, 65535000},    {65537499, 1, 1000},
                            {1e300, 1, 1000}};
  for (const TimeCase& c : cases) {
    board->ClearLog();
    double ms = c.ms;
    EXPECT_EQ(k.WDGSetTimeout(0, &ms), 0u) << c.ms;
    EXPECT_EQ(ms, c.returned) << c.ms;
    EXPECT_EQ(ControlSetups(board), std::vector<SetupPacket>{Out(ReqWDG, c.sent, 0x54)}) << c.ms;
  }
  EXPECT_EQ(Model(board)->WatchdogState().timeoutSeconds, 1);
}

// The reset duration is one byte of the block: 0, 255 for up to 1 ms and
// from 255 s on, else whole seconds and at least 1.
TEST_F(Watchdog, ResetDurationIsOneByteOfTheBlock) {
  auto board = Ready();
  const TimeCase cases[] = {{-5, 0, 0},         {0, 0, 0},           {0.5, 255, 255000},
                            {1, 255, 255000},   {1.5, 1, 1000},      {2500, 2, 2000},
                            {254500, 254, 254000}, {254999, 255, 255000}, {300000, 255, 255000}};
  for (const TimeCase& c : cases) {
    board->ClearLog();
    double ms = c.ms;
    EXPECT_EQ(k.WDGSetResetDuration(0, &ms), 0u) << c.ms;
    EXPECT_EQ(ms, c.returned) << c.ms;
    const auto setups = ControlSetups(board);
    ASSERT_EQ(setups.size(), 2u);
    EXPECT_EQ(setups[0], In(ReqWDG, 0, 0, 14));
    EXPECT_EQ(setups[1], Out(ReqWDG, 0, 0, 14));
    EXPECT_EQ(Model(board)->WatchdogState().config[5], c.sent) << c.ms;
  }
}

// The value comes back rounded before the index is looked at; a time that
// is not a number sends nothing and leaves the caller's value.
TEST_F(Watchdog, TimesAreCheckedBeforeTheIndex) {
  auto board = Ready();
  double ms = 2500;
  EXPECT_THAT(k.WDGSetTimeout(40, &ms), IsResult(ERROR_INVALID_INDEX));
  EXPECT_EQ(ms, 2000);
  ms = 2500;
  EXPECT_THAT(k.WDGSetResetDuration(40, &ms), IsResult(ERROR_INVALID_INDEX));
  EXPECT_EQ(ms, 2000);
  for (double bad : {std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    ms = bad;
    EXPECT_THAT(k.WDGSetTimeout(0, &ms), IsResult(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(std::isnan(ms), std::isnan(bad));
    ms = bad;
    EXPECT_THAT(k.WDGSetResetDuration(0, &ms), IsResult(ERROR_INVALID_PARAMETER));
  }
  EXPECT_TRUE(board->Log().empty());
  EXPECT_THAT(k.WDGSetTimeout(0, reinterpret_cast<double*>(uintptr_t{8})), IsResult(ERROR_NOACCESS));
}

// Start reads the block over the defaults, sends the start, and writes the
// block back with byte 2 set.
TEST_F(Watchdog, StartWritesTheBoardsBlockBack) {
  auto board = Ready();
  std::vector<uint8_t> custom = {14, 9, 0, 3, 0, 7, 6, 5, 4, 3, 2, 1, 0, 8};
  ASSERT_EQ(k.GenericVendorWrite(0, ReqWDG, 0, 0, 14, custom.data()), 0u);
  board->ClearLog();
  EXPECT_EQ(k.WDGStart(0), 0u);
  const std::vector<SetupPacket> want = {In(ReqWDG, 0, 0, 14), Out(ReqWDG, 0, 0x52),
                                         Out(ReqWDG, 0, 0, 14)};
  EXPECT_EQ(ControlSetups(board), want);
  custom[2] = 255;
  EXPECT_EQ(BlockWrites(board), std::vector<std::vector<uint8_t>>{custom});
  EXPECT_TRUE(Model(board)->WatchdogState().running);
}

struct BlockFault {
  const char* what;
  Fault::Action action;
  uint32_t bytes;
};

void PrintTo(const BlockFault& c, std::ostream* os) { *os << c.what; }

class BlockFaults : public Watchdog, public ::testing::WithParamInterface<BlockFault> {};

// A block that does not come whole is completed from the defaults and
// written whole: the setting always reaches the board.
TEST_P(BlockFaults, TheBlockWrittenIsAlwaysWhole) {
  const BlockFault& c = GetParam();
  auto board = Ready();
  const std::vector<uint8_t> custom = {14, 9, 0, 3, 0, 7, 6, 5, 4, 3, 2, 1, 0, 8};
  // Each call on the board's custom block, with the byte it sets.
  struct Call {
    std::function<uint32_t()> run;
    size_t byte;
    uint8_t value;
  } calls[] = {{[&] {
                  double ms = 3000;
                  return k.WDGSetResetDuration(0, &ms);
                },
                5, 3},
               {[&] { return k.WDGStart(0); }, 2, 255}};
  for (const Call& call : calls) {
    ASSERT_EQ(k.GenericVendorWrite(0, ReqWDG, 0, 0, 14, const_cast<uint8_t*>(custom.data())), 0u);
    board->ClearLog();
    board->InjectFault(
        FaultOn(RequestKind::ControlIn, c.action, ERROR_GEN_FAILURE, c.bytes, ReqWDG));
    EXPECT_EQ(call.run(), 0u);
    std::vector<uint8_t> want = DefaultBlock;
    std::copy_n(custom.begin(), c.bytes, want.begin());
    want[call.byte] = call.value;
    EXPECT_EQ(BlockWrites(board), std::vector<std::vector<uint8_t>>{want}) << call.byte;
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, BlockFaults,
                         ::testing::Values(BlockFault{"failed read", Fault::Action::Fail, 0},
                                           BlockFault{"four bytes", Fault::Action::Short, 4},
                                           BlockFault{"thirteen bytes", Fault::Action::Short, 13}));

// Temperature and status come from the 23-byte status block; a reply that
// fails or comes short leaves 0.0 and 4096.
TEST_F(Watchdog, TemperatureAndStatus) {
  auto board = Ready();
  Model(board)->SetTemperatureWord(0);
  double f = 1;
  uint32_t status = 0;
  EXPECT_EQ(k.WDGReadTemp(0, &f), 0u);
  EXPECT_DOUBLE_EQ(f, -46.85 * 1.8 + 32);
  Model(board)->SetTemperatureWord(26797);
  EXPECT_EQ(k.WDGReadTemp(0, &f), 0u);
  EXPECT_DOUBLE_EQ(f, (26797 * 175.72 / 65536 - 46.85) * 1.8 + 32);
  ASSERT_EQ(k.WDGStart(0), 0u);
  EXPECT_EQ(k.WDGReadStatus(0, &status), 0u);
  EXPECT_EQ(status, 1u) << "running, in the model's status byte";
  EXPECT_EQ(ControlSetups(board)[0], In(ReqWDG, 0, 0, 23));
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Fail, ERROR_SEM_TIMEOUT));
  EXPECT_THAT(k.WDGReadStatus(0, &status), IsResult(ERROR_SEM_TIMEOUT));
  EXPECT_EQ(status, 4096u);
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 17));
  EXPECT_THAT(k.WDGReadTemp(0, &f), IsResult(ERROR_INVALID_DATA));
  EXPECT_EQ(f, 0.0);
  board->InjectFault(FaultOn(RequestKind::ControlIn, Fault::Action::Short, 0, 22));
  EXPECT_THAT(k.WDGReadStatus(0, &status), IsResult(ERROR_INVALID_DATA));
  EXPECT_EQ(status, 4096u);
}

// ---- The event wait ---------------------------------------------------------

// The wait ends with the event, with an abort from another thread, with a
// record too short, and with the board's removal.
TEST_F(Watchdog, TheWaitEndsFourWays) {
  auto board = Ready();
  ASSERT_EQ(k.GenericVendorWrite(0, ReqWDG, 0, 0x69, 0, nullptr), 0u);  // armed
  auto wait = std::async(std::launch::async, [&] { return k.WaitForIRQ(0); });
  WaitBlocked(board, WatchdogModel::EventPipe);
  Model(board)->Expire();
  EXPECT_EQ(wait.get(), 0u);

  wait = std::async(std::launch::async, [&] { return k.WaitForWDG(0); });
  WaitBlocked(board, WatchdogModel::EventPipe);
  EXPECT_EQ(k.AbortRequest(0), 0u);
  EXPECT_THAT(wait.get(), IsResult(ERROR_OPERATION_ABORTED));

  board->PushPacket(WatchdogModel::EventPipe, std::vector<uint8_t>{0, 0, 0, 1});
  EXPECT_THAT(k.WaitForWDG(0), IsResult(ERROR_INVALID_DATA));

  wait = std::async(std::launch::async, [&] { return k.WaitForWDG(0); });
  WaitBlocked(board, WatchdogModel::EventPipe);
  bus.Unplug(board);
  EXPECT_THAT(wait.get(), IsResult(ERROR_DEVICE_REMOVED));
  uint32_t pid = 0;
  EXPECT_THAT(k.QueryCardID(0, &pid), IsResult(ERROR_DEVICE_REMOVED));
  for (const auto& read : Requests(board, RequestKind::BulkIn))
    EXPECT_EQ(read.header, CyHeader(0, 0, 0, 0, 0, 0x82, 0, 0, 0)) << "no time-out";
}

TEST_F(Watchdog, HandleIRQChecksTheActionFirst) {
  auto board = Ready();
  EXPECT_THAT(k.WDGHandleIRQ(0, 6), IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_THAT(k.WDGHandleIRQ(40, 6), IsResult(ERROR_INVALID_PARAMETER));
  EXPECT_THAT(k.WDGHandleIRQ(40, 5), IsResult(ERROR_INVALID_INDEX));
  EXPECT_TRUE(board->Log().empty());
  board->InjectFault(FaultOn(RequestKind::ControlOut, Fault::Action::Fail, ERROR_GEN_FAILURE));
  EXPECT_THAT(k.WDGHandleIRQ(0, 2), IsResult(ERROR_GEN_FAILURE));
  EXPECT_EQ(board->InQueued(WatchdogModel::EventPipe), 0u);
  EXPECT_FALSE(board->WaitBlockedReads(WatchdogModel::EventPipe, 1, 0ms)) << "no thread waits";
}

// Every WDGHandleIRQ starts a thread; those whose wait has ended are joined
// as later ones start, so neither threads nor their stacks pile up however
// often it is called.
TEST_F(Watchdog, EndedEventThreadsDoNotPileUp) {
  auto board = Ready();
  const size_t threads = ThreadsSoFar();
  const size_t mappings = ProcSelfCount("maps");
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(k.WDGHandleIRQ(0, 0), 0u);
    ASSERT_EQ(k.AbortWDGRequest(0), 0u);  // the thread's wait ends with 995
  }
  // The last thread is kept until the next start or the close.
  EXPECT_TRUE(WaitFor([&] { return ProcSelfCount("task") <= threads + 1; }))
      << ProcSelfCount("task") << " threads, " << threads << " before";
  EXPECT_LE(ProcSelfCount("maps"), mappings + 100)
      << ProcSelfCount("maps") << " mappings, " << mappings << " before: the stacks of ended threads were kept";
  EXPECT_TRUE(win::PowerCalls().empty());
}

// A close whose first abort misses the event thread's wait (its read, still
// on its way, is held at the board's door meanwhile) aborts again until the
// thread has ended.
TEST_F(Watchdog, CloseAbortsTheEventThreadAgainUntilItHasEnded) {
  auto board = Ready();
  board->HoldReads(WatchdogModel::EventPipe);
  ASSERT_EQ(k.WDGHandleIRQ(0, 0), 0u);
  ASSERT_TRUE(board->WaitHeldReads(WatchdogModel::EventPipe, 1, 30s));
  auto close = std::async(std::launch::async, [&] { return k.Kelguard_CloseDevice(0); });
  EXPECT_TRUE(WaitFor([&] { return !Requests(board, RequestKind::Abort).empty(); }));
  board->ReleaseReads(WatchdogModel::EventPipe);
  EXPECT_EQ(kel_test::WaitEnded(close, [&] { bus.Unplug(board); }), 0u);
  EXPECT_GE(Requests(board, RequestKind::Abort).size(), 2u);
}

// ---- The event thread's actions ---------------------------------------------

struct ActionCase {
  uint32_t action;
  bool nt50;                          // Windows 2000 rather than a current Windows
  std::vector<SetupPacket> requests;  // sent by the thread after the event
  std::vector<std::string> power;     // privilege and ExitWindowsEx calls
};

void PrintTo(const ActionCase& c, std::ostream* os) {
  *os << "action " << c.action << (c.nt50 ? " on NT 5.0" : " on 10.0");
}

class Actions : public Watchdog, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(Actions, TheEventRunsTheAction) {
  const ActionCase& c = GetParam();
  if (c.nt50) win::SetReportedVersion(5, 0, 2195, VER_PLATFORM_WIN32_NT);
  auto board = Ready();
  ASSERT_EQ(k.WDGHandleIRQ(0, c.action), 0u);
  EXPECT_EQ(ControlSetups(board), std::vector<SetupPacket>{Out(ReqWDG, 0, 0x69)});
  WaitBlocked(board, WatchdogModel::EventPipe);
  board->ClearLog();
  Model(board)->Expire();
  WaitFor([&] { return ReadEnded(board, WatchdogModel::EventPipe); });
  Unload();  // joins the thread: whatever it does is done
  EXPECT_EQ(ControlSetups(board), c.requests);
  EXPECT_EQ(ExitCalls(), c.power);
}

const SetupPacket Stop = Out(ReqWDG, 0, 0x44);
const SetupPacket NinetySeconds = Out(ReqWDG, 90, 0x54);
const std::string Privilege = "EnablePrivilege SeShutdownPrivilege";
std::string Exit(int flags) { return "ExitWindowsEx flags=" + std::to_string(flags) + " reason=0"; }

INSTANTIATE_TEST_SUITE_P(
    Table, Actions,
    ::testing::Values(ActionCase{0, false, {}, {}}, ActionCase{1, false, {Stop}, {}},
                      ActionCase{2, false, {NinetySeconds}, {Privilege, Exit(2)}},
                      ActionCase{3, false, {Stop}, {Privilege, Exit(2)}},
                      ActionCase{4, false, {NinetySeconds}, {Privilege, Exit(6)}},
                      ActionCase{5, false, {Stop}, {Privilege, Exit(6)}},
                      ActionCase{0, true, {}, {}}, ActionCase{1, true, {Stop}, {}},
                      ActionCase{2, true, {NinetySeconds}, {Privilege, Exit(1)}},
                      ActionCase{3, true, {Stop}, {Privilege, Exit(2)}},
                      ActionCase{4, true, {NinetySeconds}, {Privilege, Exit(5)}},
                      ActionCase{5, true, {Stop}, {Privilege, Exit(6)}}));

// On the 9x kinds no privilege is asked for; the action reads the action of
// the last WDGHandleIRQ when the event comes, and an aborted wait does
// nothing.
TEST_F(Watchdog, TheActionIsReadWhenTheEventComes) {
  win::SetReportedVersion(4, 10, 2222, VER_PLATFORM_WIN32_WINDOWS);
  auto board = Ready();
  ASSERT_EQ(k.WDGHandleIRQ(0, 0), 0u);
  WaitBlocked(board, WatchdogModel::EventPipe);
  ASSERT_EQ(k.WDGHandleIRQ(0, 4), 0u);
  WaitBlocked(board, WatchdogModel::EventPipe, 2);
  EXPECT_EQ(k.AbortWDGRequest(0), 0u);  // ends one of the two waits
  WaitFor([&] { return ReadEnded(board, WatchdogModel::EventPipe); });
  EXPECT_TRUE(win::PowerCalls().empty()) << "an ended wait acts on nothing";
  Model(board)->Expire();
  WaitFor([&] { return ExitCalls().size() == 1; });
  Unload();
  EXPECT_EQ(ExitCalls(), std::vector<std::string>{Exit(5)});
}

TEST_F(Watchdog, EmergencyRebootForcesARebootAndReportsAFailure) {
  Load();
  EXPECT_EQ(k.EmergencyReboot(), 0u);
  EXPECT_EQ(ExitCalls(), (std::vector<std::string>{Privilege, Exit(6)}));
  win::SetExitWindowsResult(FALSE, ERROR_ACCESS_DENIED);
  EXPECT_THAT(k.EmergencyReboot(), IsResult(ERROR_ACCESS_DENIED));
  win::SetExitWindowsResult(FALSE, ERROR_SUCCESS);
  SetLastError(0);
  EXPECT_THAT(k.EmergencyReboot(), IsResult(ERROR_GEN_FAILURE));
}

// ---- The event threads' end -------------------------------------------------

// Closing the slot ends its waiting event threads before the handles go:
// the threads' reads end by the pipe abort, and no action runs.
TEST_F(Watchdog, CloseEndsTheEventThreads) {
  auto board = Ready();
  ASSERT_EQ(k.WDGHandleIRQ(0, 4), 0u);
  ASSERT_EQ(k.WDGHandleIRQ(0, 4), 0u);
  WaitBlocked(board, WatchdogModel::EventPipe, 2);
  EXPECT_EQ(k.Kelguard_CloseDevice(0), 0u);
  EXPECT_FALSE(board->WaitBlockedReads(WatchdogModel::EventPipe, 1, 0ms));
  const auto reads = Requests(board, RequestKind::BulkIn);
  ASSERT_EQ(reads.size(), 2u);
  for (const auto& r : reads) EXPECT_THAT(r.error, IsResult(ERROR_OPERATION_ABORTED));
  const auto aborts = Requests(board, RequestKind::Abort);
  ASSERT_FALSE(aborts.empty());
  EXPECT_EQ(aborts[0].endpoint, 0x82);
  Model(board)->Expire();
  EXPECT_TRUE(win::PowerCalls().empty());
  EXPECT_EQ(k.GetNumCards(), 1u) << "the board is taken again";
}

// Unloading the library ends a waiting event thread.
TEST_F(Watchdog, UnloadEndsAWaitingEventThread) {
  auto board = Ready();
  ASSERT_EQ(k.WDGHandleIRQ(0, 2), 0u);
  WaitBlocked(board, WatchdogModel::EventPipe);
  Unload();
  EXPECT_FALSE(board->WaitBlockedReads(WatchdogModel::EventPipe, 1, 0ms));
  Model(board)->Expire();
  EXPECT_TRUE(win::PowerCalls().empty());
}

}  // namespace
}  // namespace kelguard_test
