// Analog-input speed on a simulated 16-channel board, each call beside the
// same requests issued raw through the transport exports:
//   - ADC_GetScanV against block read, block write, arm, start and bulk read;
//   - ADC_BulkAcquire of 64 MiB against a ZBR_GenericBulkIn loop with the
//     same read size.
// Prints the two ratios after the runs.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kelbus.h"
#include "kelsim/usb.h"

namespace {

constexpr uint32_t Slot = 0;
constexpr uint32_t Pipe = 0x86;
// 64u << 20 is 67,108,864 bytes. BM_RawBulkIn arms for half that many 16-bit samples, and both
// bulk benchmarks fill a buffer of this size per iteration.
constexpr uint32_t BulkBytes = 64u << 20;
// 0x100000 is 1 MiB, so one 64 MiB acquisition takes 64 reads of this size.
constexpr uint32_t ReadSize = 0x100000;  // what the worker asks for per read
const std::array<uint8_t, 4> ModeWord{5, 0, 0, 0};

void PlugBoard() {
  kelsim::BoardConfig c;
  c.pid = 0x8040;
  // Channel ch reads 0.5 * ch volts (channel 15 at 7.5 V), so each of the 16 scan values differs.
  for (uint32_t ch = 0; ch < 16; ++ch) c.channels[ch].volts = 0.5 * ch;
  kelsim::Bus::Instance().Plug(c);
  // main calls this before RunSpecifiedBenchmarks, so the library sees the simulated board before
  // any run.
  Kelbus_ReloadDeviceLinks();
}

void Check(uint32_t r, benchmark::State& state, const char* what) {
  // Any nonzero result marks the run skipped with the call's name and code, and the benchmark loop
  // ends at its next check.
  if (r != 0) state.SkipWithError((std::string(what) + " failed: " + std::to_string(r)).c_str());
}

void BM_GetScanV(benchmark::State& state) {
  std::array<double, 16> volts{};
  for (auto _ : state) Check(ADC_GetScanV(Slot, volts.data()), state, "ADC_GetScanV");
}

// The requests of one scan, as the library sends them.
uint32_t RawScan(std::array<uint16_t, 32>& counts) {
  std::array<uint8_t, 20> block{};
  uint32_t size = block.size();
  // size goes in as 20. A nonzero result returns at once, so no later request of the scan is sent.
  if (uint32_t r = GenericVendorRead(Slot, 0xD2, 0, 0, &size, block.data())) return r;
  // Clears the low two bits of byte 17 and sets bit 2, keeping the rest of the block as read
  // before it is written back.
  block[17] = (block[17] & 0xFC) | 4;
  block[19] = 1;
  if (uint32_t r = GenericVendorWrite(Slot, 0xBE, 0, 0, block.size(), block.data())) return r;
  std::array<uint8_t, 4> mode = ModeWord;
  // Passes counts.size(), 32, which is the number of 16-bit values the bulk loop below waits for.
  if (uint32_t r = GenericVendorWrite(Slot, 0xBC, 0, counts.size(), mode.size(), mode.data())) return r;
  if (uint32_t r = GenericVendorWrite(Slot, 0xBF, 0, 0, 0, nullptr)) return r;
  auto* bytes = reinterpret_cast<uint8_t*>(counts.data());
  // Reads until all 64 bytes (32 counts of 2 bytes) have come, each read asking only for what is
  // still missing.
  for (uint32_t filled = 0, got = 0; filled < sizeof counts; filled += got)
    if (uint32_t r = ZBR_GenericBulkIn(Slot, Pipe, bytes + filled, sizeof counts - filled, &got))
      return r;
  return 0;
}

void BM_RawScan(benchmark::State& state) {
  std::array<uint16_t, 32> counts{};
  for (auto _ : state) Check(RawScan(counts), state, "raw scan");
}

// Conversions start at the arm, without a start request.
void FreeRunning(benchmark::State& state) { Check(ADC_ADMode(Slot, 0, 0), state, "ADC_ADMode"); }

void BM_BulkAcquire(benchmark::State& state) {
  std::vector<uint8_t> buf(BulkBytes);
  // Set once, outside the timed loop, so that each arm alone starts conversions.
  FreeRunning(state);
  for (auto _ : state) {
    Check(ADC_BulkAcquire(Slot, BulkBytes, buf.data()), state, "ADC_BulkAcquire");
    // Starts nonzero so the poll runs at least once. The loop ends when ADC_BulkPoll reports
    // nothing left or returns an error.
    uint32_t left = 1;
    while (left != 0) {
      if (uint32_t r = ADC_BulkPoll(Slot, &left)) {
        Check(r, state, "ADC_BulkPoll");
        break;
      }
      std::this_thread::yield();
    }
  }
  // Iterations times 64 MiB makes the report show throughput.
  state.SetBytesProcessed(int64_t(state.iterations()) * BulkBytes);
}

void BM_RawBulkIn(benchmark::State& state) {
  std::vector<uint8_t> buf(BulkBytes);
  std::vector<uint8_t> block(ReadSize);
  FreeRunning(state);
  for (auto _ : state) {
    std::array<uint8_t, 4> mode = ModeWord;
    // 33,554,432 samples, which is 0x2000000, split into a high half 0x200 and a low half 0 across
    // the two request parameters.
    uint32_t samples = BulkBytes / 2;
    Check(GenericVendorWrite(Slot, 0xBC, samples >> 16, samples & 0xFFFF, 4, mode.data()), state,
          "arm");
    for (uint32_t filled = 0, got = 0; filled < BulkBytes; filled += got) {
      Check(ZBR_GenericBulkIn(Slot, Pipe, block.data(), ReadSize, &got), state, "bulk read");
      // Clamps a read that returns more than remains, so the copy never passes the end of buf.
      got = std::min(got, BulkBytes - filled);
      std::copy_n(block.begin(), got, buf.begin() + filled);
    }
    Check(GenericVendorWrite(Slot, 0xBC, 0, 0, 0, nullptr), state, "end");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * BulkBytes);
}

BENCHMARK(BM_GetScanV)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawScan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BulkAcquire)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawBulkIn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps each run's real time per iteration, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keys are full benchmark names, with the "/min_time:2.000/real_time" suffix that main looks
    // up. Each ratio divides two times of the same unit, so the unit cancels.
    for (const Run& run : runs) seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  PlugBoard();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.seconds;
  // Printed only when both runs were reported, for example not when a filter ran just one.
  if (t.count("BM_GetScanV") && t.count("BM_RawScan"))
    std::printf("ADC_GetScanV / raw requests, time per scan: %.3f (target <= 1.2)\n",
                t["BM_GetScanV"] / t["BM_RawScan"]);
  if (t.count("BM_BulkAcquire/min_time:2.000/real_time") &&
      t.count("BM_RawBulkIn/min_time:2.000/real_time"))
    std::printf("ADC_BulkAcquire / raw ZBR_GenericBulkIn loop, throughput: %.3f (target >= 0.5)\n",
                t["BM_RawBulkIn/min_time:2.000/real_time"] /
                    t["BM_BulkAcquire/min_time:2.000/real_time"]);
  benchmark::Shutdown();
  return 0;
}
