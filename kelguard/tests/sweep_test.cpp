// Every export with bad input, from the export list itself (see the Kelbus
// sweep): device indices out of range or special with no board and with two
// boards, then on each kind of watchdog board every argument bad in turn.
// Every call must return, with a result code, and touch no memory it was
// not given.
#include "export_sweep.h"
#include "kelguard_fixture.h"

namespace kelguard_test {
namespace {

#define KEL_SWEEP_LIST "exports.inc"
#include "sweep_entries.h"

// The exports the general rules do not fit, and why.
constexpr SweepException kExceptions[] = {
    {"GetNumCards", kSweepValue},
    {"GetDeviceBySerialNumber", kSweepValue},
    {"GetDeviceByEEPROMByte", kSweepValue},
    {"GetDeviceByEEPROMData", kSweepValue},
    {"Kelguard_CloseDevice", kSweepNoRecord},  // 6 for an empty slot
    // Wait for a watchdog or input event until the board sends one or
    // another thread aborts the request.
    {"WaitForWDG", kSweepBlocksOnABoard},
    {"WaitForCOS", kSweepBlocksOnABoard},
    {"WaitForCOSMulti", kSweepBlocksOnABoard},
};

class Sweep : public KelguardTest {
 protected:
  SweepRunner sweep{kExceptions, [this](const char* name) { return Symbol(name); }};

  bool Blocks(const SweepEntry& e) const {
    return (sweep.RulesOf(e.name) & kSweepBlocksOnABoard) != 0;
  }
};

TEST_F(Sweep, WithNoBoardEveryIndexGivesItsCode) {
  Load();
  for (const SweepEntry& e : kSweepEntries) {
    ASSERT_EQ(SweepParams(e).size(), e.types().size()) << e.name << e.params;
    for (const auto& i : SweepRunner::kIndicesWithNoBoard) sweep.ExpectIndexCode(e, i.index, i.code);
  }
}

TEST_F(Sweep, WithNoBoardTheRestTakeAnyArgument) {
  Load();
  for (const SweepEntry& e : kSweepEntries)
    if (!SweepRunner::TakesDeviceIndex(SweepParams(e))) sweep.SweepArguments(e, 0);
}

TEST_F(Sweep, WithTwoBoardsOnlyIsAmbiguous) {
  LoadWith({0x8080, 0x8081});
  for (const SweepEntry& e : kSweepEntries) sweep.ExpectIndexCode(e, 0xFFFFFFFD, ERROR_DUP_NAME);
}

// The library scans once, at load: each export meets boards freshly loaded.
class SweepOnBoard : public Sweep, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(SweepOnBoard, EveryArgumentBadInTurn) {
  for (const SweepEntry& e : kSweepEntries) {
    if (Blocks(e)) continue;
    SCOPED_TRACE(e.name);
    Unload();
    kelsim::ResetMachine();
    LoadWith({GetParam(), 0x8080});
    sweep.SweepArguments(e, 0);
    sweep.SweepArguments(e, 0xFFFFFFFE);  // first of two
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, SweepOnBoard, ::testing::Values(0x8080, 0x8081),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                           return "pid_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace kelguard_test
