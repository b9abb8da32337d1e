// Every export with bad input, from the export list itself: device indices
// out of range or special with no board and with two boards, then on a
// present board of each kind every argument bad in turn (null, an unmapped
// page, the buffer's last byte, huge sizes, NaN, ...). Every call must
// return, with a result code, and touch no memory it was not given: the
// sanitizers and the unmapped page after every buffer catch what a code
// alone would not.
#include <dlfcn.h>

#include <ostream>
#include <string>

#include "export_sweep.h"
#include "sim_fixture.h"

namespace kelbus_test {
namespace {

#define KEL_SWEEP_LIST "kelbus/src/exports.inc"
#include "sweep_entries.h"

// The exports the general rules do not fit, and why. An export belongs here
// for what it is, never for a result it gets wrong.
constexpr SweepException kExceptions[] = {
    {"GetDevices", kSweepValue},
    {"ResolveDeviceIndex", kSweepValue | kSweepNoRecord},
    {"GetDeviceBySerialNumber", kSweepValue},
    {"GetDeviceByEEPROMByte", kSweepValue},
    {"GetDeviceByEEPROMData", kSweepValue},
    {"Kelbus_UploadZembraFirmwaresByPID", kSweepValue},
    {"Kelbus_CloseDevice", kSweepNoRecord},  // 6 for an empty slot
    {"SelectDeviceViaUI", kSweepAnswers50},
    {"Kelbus_UploadFirmware", kSweepAnswers50},
    {"DEB_BulkIn", kSweepAnswers50},
    {"Kelbus_OfflineWrite1", kSweepAnswers50},
    {"Kelbus_OfflineRead1", kSweepAnswers50},
    {"ADC_Start", kSweepAnswers50},
    {"ADC_Stop", kSweepAnswers50},
    {"ADC_BulkMode", kSweepAnswers50},
    {"DIO_Automap_SetTickDivisor", kSweepAnswers50},
    {"DACOutputAbort", kSweepAnswers50},
    {"DACOutputStatus", kSweepAnswers50},
    // Ends when the board sends a gate event, or by CTR_EndWaitGates from
    // another thread.
    {"CTR_WaitForGate", kSweepBlocksOnABoard},
    // The ring is as large as the caller asks (up to 4 GB on a 64-bit
    // machine, filled as fast as the board sends); a size that cannot be
    // had is 14.
    {"ADC_BulkContinuousRingStart", kSweepSizedByCaller},
};

class Sweep : public SimBus {
 protected:
  SweepRunner sweep{kExceptions, [](const char* name) { return dlsym(RTLD_DEFAULT, name); }};

  bool Blocks(const SweepEntry& e) const {
    return (sweep.RulesOf(e.name) & kSweepBlocksOnABoard) != 0;
  }
};

TEST_F(Sweep, EveryEntryHasANameForEachParameter) {
  for (const SweepEntry& e : kSweepEntries) {
    EXPECT_EQ(SweepParams(e).size(), e.types().size()) << e.name << e.params;
    EXPECT_NE(sweep.EntryPoint(e), nullptr) << e.name;
  }
}

TEST_F(Sweep, WithNoBoardEveryIndexGivesItsCode) {
  for (const SweepEntry& e : kSweepEntries)
    for (const auto& i : SweepRunner::kIndicesWithNoBoard) sweep.ExpectIndexCode(e, i.index, i.code);
}

// The exports that take no index, with no board at all.
TEST_F(Sweep, WithNoBoardTheRestTakeAnyArgument) {
  for (const SweepEntry& e : kSweepEntries)
    if (!SweepRunner::TakesDeviceIndex(SweepParams(e))) sweep.SweepArguments(e, 0);
}

TEST_F(Sweep, WithTwoBoardsOnlyIsAmbiguous) {
  Plug(0x8040);
  Plug(0x8020);
  Rescan();
  for (const SweepEntry& e : kSweepEntries) sweep.ExpectIndexCode(e, KELBUS_DI_ONLY, ERROR_DUP_NAME);
}

// With two boards, the first present one takes every bad argument.
TEST_F(Sweep, WithTwoBoardsFirstTakesAnyArgument) {
  Plug(0x8040);
  Plug(0x8020);
  for (const SweepEntry& e : kSweepEntries) {
    if (Blocks(e)) continue;
    SCOPED_TRACE(e.name);
    Rescan();  // the slots as they were, whatever the last export did
    sweep.SweepArguments(e, KELBUS_DI_FIRST);
  }
}

struct BoardKind {
  const char* name;
  kelsim::BoardConfig config;
};

void PrintTo(const BoardKind& b, std::ostream* os) { *os << b.name; }

// One board of each kind of capability: bulk analog input with counters
// (on both transports and with the newer firmware), board-wide analog
// outputs, counters with debounce, selectable gates, digital streams with
// SPI, calibrated analog outputs with flash, the output FIFO, analog input
// inside the digital stream, immediate inputs.
const BoardKind kBoards[] = {
    {"bulk_adc", {.pid = 0x8040}},
    {"bulk_adc_winusb", {.pid = 0x8045, .transport = kelsim::Transport::WinUsb}},
    {"bulk_adc_fw20", {.pid = 0x8040, .fw20 = true}},
    {"bulk_adc_dacs", {.pid = 0x8141}},
    {"counters_debounce", {.pid = 0x8001}},
    {"gate_select", {.pid = 0x8020}},
    {"dio_stream_spi", {.pid = 0x800C}},
    {"calibrated_dacs", {.pid = 0x8060}},
    {"dac_fifo", {.pid = 0x4001}},
    {"adc_in_dio_stream", {.pid = 0x8180}},
    {"immediate_adc", {.pid = 0x8036}},
};

class SweepOnBoard : public Sweep, public ::testing::WithParamInterface<BoardKind> {};

TEST_P(SweepOnBoard, EveryArgumentBadInTurn) {
  bus.Plug(GetParam().config);
  for (const SweepEntry& e : kSweepEntries) {
    if (Blocks(e)) continue;
    SCOPED_TRACE(e.name);
    Rescan();
    ASSERT_EQ(ResolveDeviceIndex(KELBUS_DI_ONLY), 0u);
    sweep.SweepArguments(e, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, SweepOnBoard, ::testing::ValuesIn(kBoards),
                         [](const ::testing::TestParamInfo<BoardKind>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kelbus_test
