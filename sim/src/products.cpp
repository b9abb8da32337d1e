/*
 * Maps USB product IDs to the simulated features a board carries and installs the matching models
 * on a board. kProducts lists inclusive ID ranges, and one ID may match several rows, each adding
 * one feature: 0x8060, for one, matches an analog-input row, a flash row, an analog-output row and
 * an output-stream row. AddProductModels first adds the models every board gets, then walks every
 * matching row in table order, then adds digital I/O from the separate kDio table. FindProduct
 * returns only the first matching row, while Products and ProductPipes see all of them.
 */
#include "kelsim/products.h"

#include <algorithm>

#include "kelsim/extras_board.h"
#include "kelsim/storage_board.h"
#include "kelsim/utility_board.h"
#include "kelsim/watchdog_board.h"

namespace kelsim {
namespace {

// Boards that read their inputs directly: two immediate inputs and no configuration bytes or
// multiplexer; fields not named keep their defaults.
constexpr AdcParams kImmediate{.immediateInputs = 2};
// kBulk16 and kBulk64 differ in configuration size, channel count and range shift; kBulk16 keeps
// the default shift.
constexpr AdcParams kBulk16{.configBytes = 20, .muxChannels = 16};
constexpr AdcParams kBulk64{.configBytes = 21, .muxChannels = 64, .rangeShift = 2};
// The wide boards share kBulk64's 21 configuration bytes but shift ranges by 3, and take their
// channel count from the row: Wide(96) gives 96 multiplexed channels.
constexpr AdcParams Wide(uint32_t muxChannels) {
  return {.configBytes = 21, .muxChannels = muxChannels, .rangeShift = 3};
}
// The only analog-input set with frames and a root clock. It serves the single 0x8180 row, an ID
// that also gets a FIFO and a digital port without a read stream.
constexpr AdcParams kStream{.configBytes = 2, .muxChannels = 2, .frames = true, .rootClock = 1e6};

// Shared by the 0x800C–0x800F and 0x8068 rows: one output fed as a digital stream.
constexpr DacParams kStreamDac{.outputs = 1, .digitalStream = true};
// Every calibrated board gets board-wide ranges and per-channel calibration; only the output count
// varies, e.g. Calibrated(12) for 0x8072–0x8073.
constexpr DacParams Calibrated(uint32_t outputs) {
  return {.outputs = outputs, .boardRange = true, .channelCal = true};
}

// The 81xx boards are their 80xx twins with board-wide analog outputs.
const Product kProducts[] = {
    {.first = 0x8036, .last = 0x8037, .adc = kImmediate},
    {.first = 0x8040, .last = 0x8044, .adc = kBulk16},
    {.first = 0x8045, .last = 0x8049, .adc = kBulk64},
    {.first = 0x804A, .last = 0x804E, .adc = Wide(32)},
    {.first = 0x804F, .last = 0x8053, .adc = Wide(64)},
    {.first = 0x8054, .last = 0x8058, .adc = Wide(96)},
    {.first = 0x8059, .last = 0x805D, .adc = Wide(128)},
    {.first = 0x805E, .last = 0x805E, .adc = Wide(160)},
    {.first = 0x805F, .last = 0x805F, .adc = kBulk16},
    // The analog-output boards with calibration read two inputs when bit 0
    // of their ID is clear.
    {.first = 0x8060, .last = 0x8060, .adc = kImmediate},
    {.first = 0x8070, .last = 0x8070, .adc = kImmediate},
    {.first = 0x8072, .last = 0x8072, .adc = kImmediate},
    {.first = 0x8074, .last = 0x8074, .adc = kImmediate},
    {.first = 0x8076, .last = 0x8076, .adc = kImmediate},
    {.first = 0x8078, .last = 0x8078, .adc = kImmediate},
    {.first = 0x807A, .last = 0x807A, .adc = kImmediate},
    {.first = 0x807C, .last = 0x807C, .adc = kImmediate},
    {.first = 0x807E, .last = 0x807E, .adc = kImmediate},
    {.first = 0x8140, .last = 0x8144, .adc = kBulk16},
    {.first = 0x8145, .last = 0x8149, .adc = kBulk64},
    {.first = 0x814A, .last = 0x814E, .adc = Wide(32)},
    {.first = 0x814F, .last = 0x8153, .adc = Wide(64)},
    {.first = 0x8154, .last = 0x8158, .adc = Wide(96)},
    {.first = 0x8159, .last = 0x815D, .adc = Wide(128)},
    {.first = 0x815E, .last = 0x815E, .adc = Wide(160)},
    {.first = 0x815F, .last = 0x815F, .adc = kBulk16},
    {.first = 0x8180, .last = 0x8180, .adc = kStream},

    // Counters, flash and the stream FIFO.
    {.first = 0x8001, .last = 0x8001, .counters = CounterParams{.blocks = 3}},
    {.first = 0x8006, .last = 0x8006, .counters = CounterParams{.blocks = 2}},
    {.first = 0x8020, .last = 0x8020, .counters = CounterParams{.blocks = 5, .gateSelectable = true}},
    {.first = 0x8040, .last = 0x805F, .counters = CounterParams{.blocks = 1}, .fifo = true},
    {.first = 0x8140, .last = 0x815F, .counters = CounterParams{.blocks = 1}, .fifo = true},
    {.first = 0x8008, .last = 0x800A, .fifo = true},
    {.first = 0x800C, .last = 0x800F, .fifo = true},
    {.first = 0x8068, .last = 0x8068, .fifo = true},
    {.first = 0x8180, .last = 0x8180, .fifo = true},
    {.first = 0x8060, .last = 0x8060, .flashSectors = 32},
    {.first = 0x8070, .last = 0x807F, .flashSectors = 32},

    // The USB watchdog boards.
    {.first = 0x8080, .last = 0x8081, .watchdog = true},

    // Immediate analog outputs. The calibrated boards count their outputs
    // down from 16 by bits 1-2 of the ID.
    {.first = 0x4001, .last = 0x4003, .dac = DacParams{.outputs = 8}},
    {.first = 0x800C, .last = 0x800F, .dac = kStreamDac},
    {.first = 0x8068, .last = 0x8068, .dac = kStreamDac},
    {.first = 0x8140, .last = 0x815F, .dac = DacParams{.outputs = 4, .boardRange = true}},
    {.first = 0x8060, .last = 0x8060, .dac = Calibrated(16)},
    {.first = 0x8070, .last = 0x8071, .dac = Calibrated(16)},
    {.first = 0x8072, .last = 0x8073, .dac = Calibrated(12)},
    {.first = 0x8074, .last = 0x8075, .dac = Calibrated(8)},
    {.first = 0x8076, .last = 0x8077, .dac = Calibrated(4)},
    {.first = 0x8078, .last = 0x8079, .dac = Calibrated(16)},
    {.first = 0x807A, .last = 0x807B, .dac = Calibrated(12)},
    {.first = 0x807C, .last = 0x807D, .dac = Calibrated(8)},
    {.first = 0x807E, .last = 0x807F, .dac = Calibrated(4)},
    // Analog-output streams.
    {.first = 0x4001, .last = 0x4002, .dacStream = DacStreamKind::Fifo},
    {.first = 0x8060, .last = 0x8060, .dacStream = DacStreamKind::SlowWave},
    {.first = 0x8070, .last = 0x807F, .dacStream = DacStreamKind::SlowWave},
};

// Digital I/O, by product ID range: bytes, direction bits (0: one a byte),
// tristate bits, stream, read stream, SPI, sync, debounce, combined write.
struct DioRow {
  // Inclusive bounds, as in Product: a row with first equal to last covers one ID.
  uint16_t first;
  uint16_t last;
  DioParams dio;
};

// Default port set: one tristate bit and, with configBits left at 0, the per-byte direction bits;
// Ports(4, 32) instead gives four bytes with 32 direction bits.
constexpr DioParams Ports(uint32_t bytes, uint32_t configBits = 0) {
  return {.bytes = bytes, .configBits = configBits, .tristates = 1};
}

// The ports with the sync generator, the debounce or both.
constexpr DioParams Special(DioParams ports, bool sync, bool debounce) {
  // Works on a copy, so the same Ports(...) value can feed several rows; constexpr keeps kDio
  // buildable at compile time.
  ports.sync = sync;
  ports.debounce = debounce;
  return ports;
}

// The ports of a board with immediate analog outputs: the combined write.
constexpr DioParams WithOutputs(DioParams ports) {
  // Set for 0x8060, 0x8070–0x807F and 0x8140–0x815F, the IDs that also have a DAC row in
  // kProducts.
  ports.combinedWrite = true;
  return ports;
}

// The ranges here do not overlap, so the first match FindDio returns is the only one. The
// streaming rows spell out their parameters instead of using Ports.
const DioRow kDio[] = {
    {0x8001, 0x8001, Special(Ports(4), true, true)},
    {0x8002, 0x8002, Ports(6)},
    {0x8003, 0x8003, Ports(12)},
    {0x8004, 0x8004, Special(Ports(4, 32), true, false)},
    {0x8005, 0x8005, Special(Ports(3, 4), false, true)},
    {0x8006, 0x8006, Special(Ports(3, 4), true, true)},
    {0x8008, 0x800A, {.bytes = 1, .stream = true, .readStream = true, .spi = true}},
    {0x800C, 0x800F,
     {.bytes = 4, .tristates = 2, .stream = true, .readStream = true, .spi = true}},
    {0x8010, 0x8012, Ports(4)},
    {0x8014, 0x8016, Ports(4)},
    {0x8018, 0x801A, Ports(4)},
    {0x801C, 0x801F, Ports(4)},
    {0x8030, 0x8031, Ports(2)},
    {0x8032, 0x8033, Ports(3)},
    {0x8036, 0x8037, Ports(2)},
    {0x803C, 0x803E, Ports(9)},
    {0x8040, 0x805F, Ports(2)},
    {0x8060, 0x8060, WithOutputs(Ports(2))},
    {0x8068, 0x8068, {.bytes = 2, .tristates = 1, .stream = true, .readStream = true}},
    {0x8070, 0x807F, WithOutputs(Ports(2))},
    {0x8140, 0x815F, WithOutputs(Ports(2))},
    // Its analog-input model owns the reading side of the stream.
    {0x8180, 0x8180, {.bytes = 2, .stream = true}},
};

}  // namespace

// The whole table, including the several rows that can share an ID; callers that want every
// feature of a board must scan it rather than use FindProduct.
std::span<const Product> Products() { return kProducts; }

// Linear scan over kDio; returns nullptr for an ID with no row, e.g. the watchdog boards
// 0x8080–0x8081, which then get no digital I/O model.
const DioParams* FindDio(uint16_t pid) {
  auto it = std::find_if(std::begin(kDio), std::end(kDio),
                         [pid](const DioRow& r) { return pid >= r.first && pid <= r.last; });
  return it == std::end(kDio) ? nullptr : &it->dio;
}

// First match only: for 0x8060 this is the analog-input row, since the analog-input rows come
// first, so that ID's flash, DAC and stream rows are not seen through this call.
const Product* FindProduct(uint16_t pid) {
  auto it = std::find_if(std::begin(kProducts), std::end(kProducts),
                         [pid](const Product& p) { return pid >= p.first && pid <= p.last; });
  return it == std::end(kProducts) ? nullptr : &*it;
}

// Starts from the default pipes and appends one slow-wave pipe for each matching SlowWave row.
// 0x8060 and 0x8070–0x807F each match exactly one such row, so they get five pipes and every other
// ID gets four.
std::vector<Pipe> ProductPipes(uint16_t pid) {
  std::vector<Pipe> pipes = DefaultPipes();
  for (const Product& p : kProducts)
    if (pid >= p.first && pid <= p.last && p.dacStream == DacStreamKind::SlowWave)
      pipes.push_back({DacStreamModel::SlowWavePipe});
  return pipes;
}

// The EEPROM, controller and extras models are added to every board before any table row, even for
// an ID that matches no row.
void AddProductModels(UsbBoard& board) {
  AddEepromModel(board);
  AddControllerModel(board);
  AddExtrasModel(board);
  for (const Product& p : kProducts) {
    // Same inclusive test as FindProduct, but every matching row is used, so models are added in
    // table order: for 0x8040 the analog-input model comes before the counter and FIFO models.
    if (board.Pid() < p.first || board.Pid() > p.last) continue;
    if (p.adc) AddAdcModel(board, *p.adc);
    if (p.counters) AddCounterModel(board, *p.counters);
    // A zero sector count means the row carries no flash.
    if (p.flashSectors != 0) AddFlashModel(board, p.flashSectors);
    if (p.fifo) AddFifoModel(board);
    if (p.watchdog) AddWatchdogModel(board);
    if (p.dac) AddDacModel(board, *p.dac);
    if (p.dacStream != DacStreamKind::None) AddDacStreamModel(board, p.dacStream);
  }
  // Digital I/O comes from its own table and is added last, at most once per board.
  if (const DioParams* dio = FindDio(board.Pid())) AddDioModel(board, *dio);
}

}  // namespace kelsim
