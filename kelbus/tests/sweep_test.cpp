// Every export with bad input, from the export list itself: device indices
// out of range or special with no board and with two boards, then on a
// present board of each kind every argument bad in turn (null, an unmapped
// page, the buffer's last byte, huge sizes, NaN, ...). Every call must
// return, with a result code, and touch no memory it was not given: the
// sanitizers and the unmapped page after every buffer catch what a code
// alone would not.
#include <dlfcn.h>

#include <chrono>
#include <string>
#include <string_view>

#include "export_sweep.h"
#include "result_code.h"
#include "sim_fixture.h"
#include "win/base.h"

namespace kelbus_test {
namespace {

#define KEL_SWEEP_LIST "kelbus/src/exports.inc"
#include "sweep_entries.h"

// The exports the general rules do not fit, and why. Keep it small: an
// export belongs here only for what it is, never for a result it gets wrong.
enum Rule : uint8_t {
  kValue = 1,           // returns a mask, a slot or a count, not a result code
  kAnswers50 = 2,       // placeholder: 50 whatever it is given
  kBlocksOnABoard = 4,  // waits for the board with no time-out: swept with no board only
  kNoRecord = 8,        // opens no slot record: an empty slot in range is not an error
};
struct Exception {
  std::string_view name;
  uint8_t rules;
};
constexpr Exception kExceptions[] = {
    {"GetDevices", kValue},
    {"ResolveDeviceIndex", kValue | kNoRecord},  // its code is in the thread's last error
    {"Kelbus_CloseDevice", kNoRecord},  // 6 for an empty slot
    {"GetDeviceBySerialNumber", kValue},
    {"GetDeviceByEEPROMByte", kValue},
    {"GetDeviceByEEPROMData", kValue},
    {"Kelbus_UploadZembraFirmwaresByPID", kValue},
    {"SelectDeviceViaUI", kAnswers50},
    {"Kelbus_UploadFirmware", kAnswers50},
    {"DEB_BulkIn", kAnswers50},
    {"Kelbus_OfflineWrite1", kAnswers50},
    {"Kelbus_OfflineRead1", kAnswers50},
    {"ADC_Start", kAnswers50},
    {"ADC_Stop", kAnswers50},
    {"ADC_BulkMode", kAnswers50},
    {"DIO_Automap_SetTickDivisor", kAnswers50},
    // Ends when the board sends a gate event, or by CTR_EndWaitGates from
    // another thread.
    {"CTR_WaitForGate", kBlocksOnABoard},
};

uint8_t RulesOf(std::string_view name) {
  for (const Exception& e : kExceptions)
    if (e.name == name) return e.rules;
  return 0;
}

// No call allocates a block this large: the buffers the sweep gives are
// 4 KiB, so a larger block comes from a size the caller does not have.
constexpr size_t kMaxAllocation = 16u << 20;

// Generous: a busy machine is slow, a hang is forever.
constexpr auto kCallDeadline = std::chrono::seconds(60);

void* EntryPoint(const SweepEntry& e) { return dlsym(RTLD_DEFAULT, e.name); }

bool TakesDeviceIndex(const std::vector<SweepParam>& params) {
  return !params.empty() && IsDeviceIndex(params[0]);
}

class Sweep : public SimBus {
 protected:
  SweepWatch watch{kCallDeadline};

  uint32_t Call(const SweepEntry& e, SweepArgs& args, const std::string& label) {
    void* fn = EntryPoint(e);
    const auto rc = static_cast<uint32_t>(
        watch.Run(std::string(e.name) + " " + label, [&] { return e.call(fn, args.values); }));
    EXPECT_LE(SweepWatch::LargestAllocation(), kMaxAllocation) << e.name << " " << label;
    return rc;
  }

  // A result code the library may give: 0 or a Windows error number it
  // knows; 50 from a placeholder.
  static void ExpectResultCode(const SweepEntry& e, uint32_t rc, const std::string& label) {
    const uint8_t rules = RulesOf(e.name);
    if (rules & kAnswers50) {
      EXPECT_THAT(rc, IsResult(ERROR_NOT_SUPPORTED)) << e.name << " " << label;
    } else if (!(rules & kValue)) {
      EXPECT_NE(ErrorName(rc), nullptr) << e.name << " " << label << " gave " << rc;
    }
  }

  // Sound arguments at `index`, then each argument bad in turn.
  void SweepArguments(const SweepEntry& e, uint32_t index) {
    const std::vector<SweepParam> params = SweepParams(e);
    SweepArgs args(params);
    ASSERT_TRUE(args.ok());
    args.Reset(index);
    ExpectResultCode(e, Call(e, args, "sound arguments"), "sound arguments");
    for (const SweepCase& c : SweepCases(params)) {
      args.Reset(index);
      c.apply(args);
      ExpectResultCode(e, Call(e, args, c.label), c.label);
    }
  }

  // With sound arguments, the index's code; with a bad one, a result code
  // (some exports store or check an argument before the index, as their
  // callers expect).
  void ExpectIndexCode(const SweepEntry& e, uint32_t index, DWORD code) {
    const std::vector<SweepParam> params = SweepParams(e);
    if (!TakesDeviceIndex(params)) return;
    if ((RulesOf(e.name) & kNoRecord) && index < 32 && code == ERROR_FILE_NOT_FOUND) return;
    SweepArgs args(params);
    ASSERT_TRUE(args.ok());
    const std::string label = "DeviceIndex " + std::to_string(index);
    args.Reset(index);
    SetLastError(0);
    const uint32_t rc = Call(e, args, label);
    const uint8_t rules = RulesOf(e.name);
    if (rules & kAnswers50) {
      EXPECT_THAT(rc, IsResult(ERROR_NOT_SUPPORTED)) << e.name << " " << label;
    } else if (rules & kValue) {
      EXPECT_EQ(rc, 0xFFFFFFFFu) << e.name << " " << label;
      EXPECT_THAT(GetLastError(), IsResult(code)) << e.name << " " << label;
    } else {
      EXPECT_THAT(rc, IsResult(code)) << e.name << " " << label;
    }
    for (const SweepCase& c : SweepCases(params)) {
      args.Reset(index);
      c.apply(args);
      ExpectResultCode(e, Call(e, args, label + ", " + c.label), label + ", " + c.label);
    }
  }
};

TEST(SweepList, EveryEntryHasANameForEachParameter) {
  for (const SweepEntry& e : kSweepEntries) {
    EXPECT_EQ(SweepParams(e).size(), e.types().size()) << e.name << e.params;
    EXPECT_NE(EntryPoint(e), nullptr) << e.name;
  }
}

TEST_F(Sweep, WithNoBoardEveryIndexGivesItsCode) {
  const struct {
    uint32_t index;
    DWORD code;
  } kIndices[] = {
      {0, ERROR_FILE_NOT_FOUND},         {31, ERROR_FILE_NOT_FOUND},
      {32, ERROR_INVALID_INDEX},         {40, ERROR_INVALID_INDEX},
      {0xFFFFFFFF, ERROR_INVALID_INDEX}, {KELBUS_DI_FIRST, ERROR_FILE_NOT_FOUND},
      {KELBUS_DI_ONLY, ERROR_FILE_NOT_FOUND},
  };
  for (const SweepEntry& e : kSweepEntries)
    for (const auto& i : kIndices) ExpectIndexCode(e, i.index, i.code);
}

// The exports that take no index, with no board at all.
TEST_F(Sweep, WithNoBoardTheRestTakeAnyArgument) {
  for (const SweepEntry& e : kSweepEntries)
    if (!TakesDeviceIndex(SweepParams(e))) SweepArguments(e, 0);
}

TEST_F(Sweep, WithTwoBoardsOnlyIsAmbiguous) {
  Plug(0x8040);
  Plug(0x8020);
  Rescan();
  for (const SweepEntry& e : kSweepEntries) ExpectIndexCode(e, KELBUS_DI_ONLY, ERROR_DUP_NAME);
}

// With two boards, the first present one takes every bad argument.
TEST_F(Sweep, WithTwoBoardsFirstTakesAnyArgument) {
  Plug(0x8040);
  Plug(0x8020);
  for (const SweepEntry& e : kSweepEntries) {
    if (RulesOf(e.name) & kBlocksOnABoard) continue;
    SCOPED_TRACE(e.name);
    Rescan();  // the slots as they were, whatever the last export did
    SweepArguments(e, KELBUS_DI_FIRST);
  }
}

struct BoardKind {
  const char* name;
  kelsim::BoardConfig config;
};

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

void PrintTo(const BoardKind& b, std::ostream* os) { *os << b.name; }

class SweepOnBoard : public Sweep, public ::testing::WithParamInterface<BoardKind> {};

TEST_P(SweepOnBoard, EveryArgumentBadInTurn) {
  bus.Plug(GetParam().config);
  for (const SweepEntry& e : kSweepEntries) {
    if (RulesOf(e.name) & kBlocksOnABoard) continue;
    SCOPED_TRACE(e.name);
    Rescan();
    ASSERT_EQ(ResolveDeviceIndex(KELBUS_DI_ONLY), 0u);
    SweepArguments(e, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, SweepOnBoard, ::testing::ValuesIn(kBoards),
                         [](const ::testing::TestParamInfo<BoardKind>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kelbus_test
