// The product table. A row names what its products have; every field not
// named keeps its TDeviceCaps default. A product ID between the rows opens
// with the defaults only.
#include "products.h"

#include <algorithm>

namespace kelbus {
namespace {

// RootClock values are written as multiples of this, so 10 * MHz gives 10000000.0.
constexpr double MHz = 1000000.0;

// Digital I/O bytes with one tristate bit, the most common row.
constexpr TDeviceCaps DIO(uint32_t bytes) { return {.DIOBytes = bytes, .Tristates = 1}; }

// Shared by four ranges, 8010-8012, 8014-8016, 8018-801A and 801C-801F; the IDs between them
// (8013, 8017, 801B) have no row.
constexpr TDeviceCaps Watchdog{.DIOBytes = 4, .Tristates = 1, .WDGBytes = 2};

// The bulk analog-input boards.
constexpr TDeviceCaps BulkADC(uint32_t muxChannels, uint32_t configBytes, uint8_t rangeShift) {
  // Fields not listed keep their TDeviceCaps defaults; the WideMux rows pass 0 for muxChannels
  // because Derive overwrites ADCMUXChannels from the ID.
  return {.DIOBytes = 2,
          .Tristates = 1,
          .Counters = 1,
          .RootClock = 10 * MHz,
          .bADCBulk = true,
          .ADCChannels = 16,
          .ADCMUXChannels = muxChannels,
          .ConfigBytes = configBytes,
          .RangeShift = rangeShift,
          .bClearFIFO = true};
}

// The 81xx IDs of the analog-input rows add board-wide analog outputs.
void BoardDACs(TProductRow& row, uint32_t PID) {
  // Bit 8 separates the 81xx IDs from their 80xx twins: 0x8040 & 0x100 is 0 and returns, 0x8140 &
  // 0x100 is 0x100 and goes on.
  if ((PID & 0x100) == 0) return;
  row.Caps.bDACBoardRange = true;
  row.Caps.ImmDACs = 4;
}

// 32 multiplexed channels more every five IDs: 804A-804E 32, 804F-8053 64,
// 8054-8058 96, 8059-805D 128, 805E 160; the 814A block repeats it.
void WideMux(TProductRow& row, uint32_t PID) {
  // Clearing bit 8 folds the 814A block onto 804A, so both blocks count from 0. Only rows from
  // 804A upward call this, so the subtraction cannot wrap. Example: 0x8150 - 0x804A = 0x106, &
  // ~0x100 = 6, 6 / 5 = 1, (1 + 1) * 32 = 64. Likewise 0x805E gives 20 / 5 + 1 = 5, so 160.
  row.Caps.ADCMUXChannels = (((PID - 0x804A) & ~0x100u) / 5 + 1) * 32;
  // The wide-mux IDs of the 81xx block get the board-wide outputs as well.
  BoardDACs(row, PID);
}

// Bits 1-2 of the ID count the outputs down from 16; bit 0 clear adds two
// immediate inputs.
void CalibratedDACs(TProductRow& row, uint32_t PID) {
  // Index (PID & 6) >> 1 runs 0-3. Examples: 0x8060 gives 0 and so 16 outputs; 0x8073 gives 1 and
  // so 12; 0x807F gives 3 and so 4.
  static constexpr uint32_t OutputsByPID[4] = {16, 12, 8, 4};
  row.Caps.ImmDACs = OutputsByPID[(PID & 6) >> 1];
  // The stream's outputs per point follow the derived output count, so the stream drives every
  // output.
  row.DACsUsed = static_cast<int32_t>(row.Caps.ImmDACs);
  // Example: 0x8060 has bit 0 clear and gets the two inputs; 0x8073 has it set and gets none.
  if ((PID & 1) == 0) row.Caps.ImmADCs = 2;
}

// The base shared by 8060 and 8070-807F; ImmDACs, ImmADCs and DACsUsed come from CalibratedDACs
// per ID.
constexpr TDeviceCaps CalibratedDACBoard{.DIOBytes = 2,
                                         .Tristates = 1,
                                         .bDACBoardRange = true,
                                         .bDACChannelCal = true,
                                         .bDACSlowWaveStream = true,
                                         .FlashSectors = 32};

// Lookup takes the first row whose range holds the ID. No two ranges overlap, so listing the rows
// out of ID order (8068 after 807F, the 81xx rows among the 80xx ones) has no effect on which row
// is found.
constexpr TProductRow ProductTable[] = {
    {.First = 0x4001, .Last = 0x4002, .Caps = {.ImmDACs = 8, .bDACStream = true}, .DACsUsed = 5},
    {.First = 0x4003, .Last = 0x4003, .Caps = {.ImmDACs = 8}},
    {.First = 0x8001,
     .Last = 0x8001,
     .Caps = {.DIOBytes = 4,
              .Tristates = 1,
              .bDIODebounce = true,
              .Counters = 3,
              .RootClock = 3 * MHz,
              .bSetCustomClocks = true}},
    {.First = 0x8002, .Last = 0x8002, .Caps = DIO(6)},
    {.First = 0x8003, .Last = 0x8003, .Caps = DIO(12)},
    {.First = 0x8004,
     .Last = 0x8004,
     .Caps = {.DIOBytes = 4, .DIOConfigBits = 32, .Tristates = 1, .bSetCustomClocks = true}},
    {.First = 0x8005,
     .Last = 0x8005,
     .Caps = {.DIOBytes = 3, .DIOConfigBits = 4, .Tristates = 1, .bDIODebounce = true}},
    {.First = 0x8006,
     .Last = 0x8006,
     .Caps = {.DIOBytes = 3,
              .DIOConfigBits = 4,
              .Tristates = 1,
              .bDIODebounce = true,
              .Counters = 2,
              .RootClock = 10 * MHz,
              .bSetCustomClocks = true}},
    {.First = 0x8008,
     .Last = 0x800A,
     .Caps = {.DIOBytes = 1, .bDIOStream = true, .bDIOSPI = true, .bClearFIFO = true}},
    {.First = 0x800C,
     .Last = 0x800F,
     .Caps = {.DIOBytes = 4,
              .Tristates = 2,
              .bDIOStream = true,
              .bDIOSPI = true,
              .ImmDACs = 1,
              .bDACDIOStream = true,
              .bClearFIFO = true}},
    {.First = 0x8010, .Last = 0x8012, .Caps = Watchdog},
    {.First = 0x8014, .Last = 0x8016, .Caps = Watchdog},
    {.First = 0x8018, .Last = 0x801A, .Caps = Watchdog},
    {.First = 0x801C, .Last = 0x801F, .Caps = Watchdog},
    {.First = 0x8020,
     .Last = 0x8020,
     .Caps = {.Counters = 5, .RootClock = 10 * MHz, .bGateSelectable = true}},
    {.First = 0x8030, .Last = 0x8031, .Caps = DIO(2)},
    {.First = 0x8032, .Last = 0x8033, .Caps = DIO(3)},
    {.First = 0x8036,
     .Last = 0x8037,
     .Caps = {.DIOBytes = 2, .Tristates = 1, .ImmADCs = 2, .ImmADCPostScale = 0.8192}},
    {.First = 0x803C, .Last = 0x803E, .Caps = DIO(9)},
    {.First = 0x8040, .Last = 0x8044, .Caps = BulkADC(16, 20, 0), .Derive = BoardDACs},
    {.First = 0x805F, .Last = 0x805F, .Caps = BulkADC(16, 20, 0), .Derive = BoardDACs},
    {.First = 0x8140, .Last = 0x8144, .Caps = BulkADC(16, 20, 0), .Derive = BoardDACs},
    {.First = 0x815F, .Last = 0x815F, .Caps = BulkADC(16, 20, 0), .Derive = BoardDACs},
    {.First = 0x8045, .Last = 0x8049, .Caps = BulkADC(64, 21, 2), .Derive = BoardDACs},
    {.First = 0x8145, .Last = 0x8149, .Caps = BulkADC(64, 21, 2), .Derive = BoardDACs},
    {.First = 0x804A, .Last = 0x805E, .Caps = BulkADC(0, 21, 3), .Derive = WideMux},
    {.First = 0x814A, .Last = 0x815E, .Caps = BulkADC(0, 21, 3), .Derive = WideMux},
    {.First = 0x8060, .Last = 0x8060, .Caps = CalibratedDACBoard, .Derive = CalibratedDACs},
    {.First = 0x8070, .Last = 0x807F, .Caps = CalibratedDACBoard, .Derive = CalibratedDACs},
    {.First = 0x8068,
     .Last = 0x8068,
     .Caps = {.DIOBytes = 2,
              .Tristates = 1,
              .bDIOStream = true,
              .ImmDACs = 1,
              .bDACDIOStream = true,
              .bClearFIFO = true}},
    {.First = 0x8180,
     .Last = 0x8180,
     .Caps = {.DIOBytes = 2,
              .bDIOStream = true,
              .RootClock = 1 * MHz,
              .bADCDIOStream = true,
              .ADCChannels = 2,
              .ADCMUXChannels = 2,
              .ConfigBytes = 2,
              .bClearFIFO = true}},
};

}  // namespace

std::optional<TProductRow> ProductRow(uint32_t PID) {
  auto it = std::ranges::find_if(
      ProductTable, [PID](const TProductRow& r) { return PID >= r.First && PID <= r.Last; });
  // An ID that no range covers gives nullopt.
  if (it == std::end(ProductTable)) return std::nullopt;
  // The table is constexpr, so the derived fields are applied to this copy.
  TProductRow row = *it;
  // Set for every ID that has a row, before Derive runs.
  row.Caps.bGetName = true;
  // Derive gets the full ID, because its bits pick the derived values within the range.
  if (row.Derive) row.Derive(row, PID);
  return row;
}

}  // namespace kelbus
