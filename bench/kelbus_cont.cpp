// Continuous acquisition against a raw read loop, side by side in one run,
// on a simulated 16-channel board whose every channel counts (each sample
// is its conversion's index, so a lost or misplaced sample shows):
//   - BM_RawStream: the continuous start request, then ZBR_GenericBulkIn
//     reads of 1 MiB until 64 MiB have come, then the stop request;
//   - BM_Continuous: ADC_BulkContinuousCallbackStart with 1 MiB buffers
//     until the callback has had 64 MiB, then ADC_BulkContinuousEnd.
// Both check every sample in order. Prints both throughputs, their ratio,
// and the samples found out of order (which must be 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kelbus.h"
#include "kelsim/usb.h"

namespace {

constexpr uint32_t Slot = 0;
constexpr uint32_t Pipe = 0x86;
constexpr uint32_t ReadSize = 1u << 20;
constexpr uint64_t StreamBytes = 64u << 20;
const std::array<uint8_t, 4> StartFlags{7, 0, 0, 1};
const std::array<uint8_t, 4> StopFlags{2, 0, 2, 0};

void PlugBoard() {
  kelsim::BoardConfig c;
  c.pid = 0x8040;
  for (uint32_t ch = 0; ch < 16; ++ch) c.channels[ch].kind = kelsim::SignalSource::Kind::Count;
  kelsim::Bus::Instance().Plug(c);
  Kelbus_ReloadDeviceLinks();
}

// Counts the samples of `words` that are not the next index; moves on from
// each one as it is.
class TOrderCheck {
 public:
  void Reset() { next_ = 0; }
  uint64_t Check(const uint16_t* words, size_t n) {
    uint64_t bad = 0;
    uint16_t next = next_;
    for (size_t i = 0; i < n; ++i, ++next) bad += words[i] != next;
    if (bad != 0) next = static_cast<uint16_t>(words[n - 1] + 1);
    next_ = next;
    return bad;
  }

 private:
  uint16_t next_ = 0;
};

uint64_t misordered = 0;

void Fail(benchmark::State& state, const char* what, uint32_t r) {
  state.SkipWithError((std::string(what) + " failed: " + std::to_string(r)).c_str());
}

void BM_RawStream(benchmark::State& state) {
  std::vector<uint16_t> block(ReadSize / 2);
  TOrderCheck check;
  for (auto _ : state) {
    std::array<uint8_t, 4> start = StartFlags;
    if (uint32_t r = GenericVendorWrite(Slot, 0xBC, 0, 0, 4, start.data()))
      return Fail(state, "start", r);
    check.Reset();
    for (uint64_t got = 0; got < StreamBytes;) {
      uint32_t n = 0;
      if (uint32_t r = ZBR_GenericBulkIn(Slot, Pipe, block.data(), ReadSize, &n))
        return Fail(state, "bulk read", r);
      misordered += check.Check(block.data(), n / 2);
      got += n;
    }
    std::array<uint8_t, 4> stop = StopFlags;
    if (uint32_t r = GenericVendorWrite(Slot, 0xBC, 0, 0, 4, stop.data()))
      return Fail(state, "stop", r);
    if (uint32_t r = Kelbus_ClearFIFO(Slot, 0)) return Fail(state, "FIFO clear", r);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * StreamBytes));
}

// The callback's side: checks and counts, and wakes the benchmark once the
// stream has brought its bytes.
struct TSink {
  std::mutex lock;
  std::condition_variable done;
  uint64_t bytes = 0;
  bool ended = false;
  TOrderCheck check;
  uint64_t bad = 0;
} sink;

void OnData(uint16_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t) {
  if (Flags & KELBUS_CF_END_OF_STREAM) {
    std::lock_guard guard(sink.lock);
    sink.ended = true;
    sink.done.notify_all();
    return;
  }
  const uint64_t bad = sink.check.Check(pBuf, BufSize / 2);
  std::lock_guard guard(sink.lock);
  sink.bad += bad;
  sink.bytes += BufSize;
  if (sink.bytes >= StreamBytes) sink.done.notify_all();
}

void BM_Continuous(benchmark::State& state) {
  for (auto _ : state) {
    {
      std::lock_guard guard(sink.lock);
      sink.bytes = 0;
      sink.ended = false;
      sink.check.Reset();
    }
    if (uint32_t r = ADC_BulkContinuousCallbackStart(Slot, ReadSize, 8, 0, OnData))
      return Fail(state, "start", r);
    {
      std::unique_lock guard(sink.lock);
      sink.done.wait(guard, [] { return sink.bytes >= StreamBytes || sink.ended; });
    }
    uint32_t status = 0;
    if (uint32_t r = ADC_BulkContinuousEnd(Slot, &status)) return Fail(state, "end", r);
    if (status != 0) return Fail(state, "the stream", status);
  }
  std::lock_guard guard(sink.lock);
  misordered += sink.bad;
  state.SetBytesProcessed(int64_t(state.iterations() * StreamBytes));
}

BENCHMARK(BM_RawStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Continuous)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

class ThroughputReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred) seconds[run.run_name.function_name] = run.GetAdjustedRealTime() / 1e3;
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;  // per iteration
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  PlugBoard();
  ThroughputReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.seconds;
  auto rate = [&](const char* name) { return double(StreamBytes) / t[name] / 1e9; };
  if (t.count("BM_RawStream"))
    std::printf("raw 1 MiB ZBR_GenericBulkIn loop: %.2f GB/s (target >= 2)\n", rate("BM_RawStream"));
  if (t.count("BM_Continuous"))
    std::printf("continuous acquisition to the callback: %.2f GB/s (target >= 1)\n",
                rate("BM_Continuous"));
  if (t.count("BM_RawStream") && t.count("BM_Continuous"))
    std::printf("continuous / raw: %.3f (target >= 0.8)\n",
                rate("BM_Continuous") / rate("BM_RawStream"));
  std::printf("samples out of order: %llu\n", static_cast<unsigned long long>(misordered));
  benchmark::Shutdown();
  return misordered == 0 ? 0 : 1;
}
