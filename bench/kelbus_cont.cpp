// Continuous acquisition against a raw read loop, side by side in one run,
// on a simulated 16-channel board whose every channel counts (each sample
// is its conversion's index, so a lost or misplaced sample shows):
//   - BM_RawStream: the continuous start request, then ZBR_GenericBulkIn
//     reads of 1 MiB until 64 MiB have come, then the stop request;
//   - BM_Continuous: ADC_BulkContinuousCallbackStart with 16 buffers of
//     256 KiB (a pool that stays in the cache) until the callback has had
//     64 MiB, then ADC_BulkContinuousEnd.
//   - BM_PoolGrowsAndEnds: a stream whose callback holds up until the
//     pool has grown by 64 MiB, then catches up; ADC_BulkContinuousEnd.
// The first two check every sample in order. Prints both throughputs, their
// ratio, the same per second of the process's CPU time (all its threads: a
// figure a machine busy with other work changes less), the samples found
// out of order (which must be 0), and the process's resident memory before
// the first grown pool, at its peak and idle after the last End.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "kelbus.h"
#include "kelsim/usb.h"

namespace {

constexpr uint32_t Slot = 0;
constexpr uint32_t Pipe = 0x86;
constexpr uint32_t ReadSize = 1u << 20;
constexpr uint32_t PoolBufSize = 256u << 10;
constexpr uint32_t PoolBufs = 16;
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

// Counts the samples of `words` that are not the next index, comparing
// whole runs with a table of indices; moves on from a wrong one as it is.
class TOrderCheck {
 public:
  void Reset() { next_ = 0; }
  uint64_t Check(const uint16_t* words, size_t n) {
    static const std::vector<uint16_t> indices = [] {
      std::vector<uint16_t> v(2 * 65536);
      for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint16_t>(i);
      return v;
    }();
    uint64_t bad = 0;
    for (size_t done = 0; done < n;) {
      const size_t k = std::min<size_t>(65536, n - done);
      const uint16_t* want = &indices[next_];
      if (std::memcmp(words + done, want, 2 * k) != 0)
        for (size_t i = 0; i < k; ++i) bad += words[done + i] != want[i];
      next_ = static_cast<uint16_t>(words[done + k - 1] + 1);
      done += k;
    }
    return bad;
  }

 private:
  uint16_t next_ = 0;
};

uint64_t misordered = 0;

double ProcessCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The process's CPU seconds per iteration, as a counter of the run.
class TCPUTime {
 public:
  explicit TCPUTime(benchmark::State& state) : state_(state), start_(ProcessCPUSeconds()) {}
  ~TCPUTime() {
    state_.counters["cpu_s_per_iter"] =
        (ProcessCPUSeconds() - start_) / double(std::max<int64_t>(state_.iterations(), 1));
  }

 private:
  benchmark::State& state_;
  double start_;
};

void Fail(benchmark::State& state, const char* what, uint32_t r) {
  state.SkipWithError((std::string(what) + " failed: " + std::to_string(r)).c_str());
}

void BM_RawStream(benchmark::State& state) {
  std::vector<uint16_t> block(ReadSize / 2);
  TOrderCheck check;
  TCPUTime cpu(state);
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
  TCPUTime cpu(state);
  for (auto _ : state) {
    {
      std::lock_guard guard(sink.lock);
      sink.bytes = 0;
      sink.ended = false;
      sink.check.Reset();
    }
    if (uint32_t r = ADC_BulkContinuousCallbackStart(Slot, PoolBufSize, PoolBufs, 0, OnData))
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

uint64_t ResidentBytes() {
  uint64_t size = 0;
  uint64_t resident = 0;
  std::ifstream("/proc/self/statm") >> size >> resident;
  return resident * uint64_t(sysconf(_SC_PAGESIZE));
}

constexpr uint32_t GrowBufSize = 64u << 10;
constexpr int32_t GrownBufs = 1024;  // 64 MiB

// The callback of the growing pool: holds every buffer until let go.
struct TGate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  bool ended = false;
} gate;

void OnHeldData(uint16_t*, uint32_t, uint32_t Flags, uint32_t) {
  std::unique_lock guard(gate.lock);
  gate.changed.wait(guard, [] { return gate.open; });
  gate.ended = gate.ended || (Flags & KELBUS_CF_END_OF_STREAM) != 0;
}

struct TResident {
  uint64_t before = 0;
  uint64_t peak = 0;
  uint64_t after = 0;
} resident;

bool PoolGrown() {
  int32_t blank = 0, accessing = 0, got = 0;
  return ADC_BulkContinuousDebug(Slot, &blank, &accessing, &got) != 0 ||
         blank + accessing + got >= GrownBufs;
}

void BM_PoolGrowsAndEnds(benchmark::State& state) {
  if (resident.before == 0) resident.before = ResidentBytes();
  for (auto _ : state) {
    {
      std::lock_guard guard(gate.lock);
      gate.open = gate.ended = false;
    }
    if (uint32_t r = ADC_BulkContinuousCallbackStart(Slot, GrowBufSize, 2, 0, OnHeldData))
      return Fail(state, "start", r);
    while (!PoolGrown()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    resident.peak = std::max(resident.peak, ResidentBytes());
    {
      std::lock_guard guard(gate.lock);
      gate.open = true;
    }
    gate.changed.notify_all();
    if (uint32_t r = ADC_BulkContinuousEnd(Slot, nullptr)) return Fail(state, "end", r);
    resident.after = ResidentBytes();
  }
}

BENCHMARK(BM_RawStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Continuous)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PoolGrowsAndEnds)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

class ThroughputReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      seconds[run.run_name.function_name] = run.GetAdjustedRealTime() / 1e3;
      auto cpu = run.counters.find("cpu_s_per_iter");
      if (cpu != run.counters.end()) cpuSeconds[run.run_name.function_name] = cpu->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;     // per iteration
  std::map<std::string, double> cpuSeconds;  // per iteration, all threads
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
  auto& c = reporter.cpuSeconds;
  if (c.count("BM_RawStream") && c.count("BM_Continuous")) {
    const double raw = double(StreamBytes) / c["BM_RawStream"] / 1e9;
    const double cont = double(StreamBytes) / c["BM_Continuous"] / 1e9;
    std::printf("per CPU second: raw %.2f GB, continuous %.2f GB, continuous / raw %.3f\n", raw,
                cont, cont / raw);
  }
  std::printf("samples out of order: %llu\n", static_cast<unsigned long long>(misordered));
  if (resident.before != 0) {
    const auto MiB = [](uint64_t bytes) { return double(bytes) / double(1u << 20); };
    std::printf(
        "resident: %.1f MiB before the first grown pool, %.1f at the peak, %.1f idle after the "
        "last End (target: within 16 MiB of before)\n",
        MiB(resident.before), MiB(resident.peak), MiB(resident.after));
  }
  benchmark::Shutdown();
  return misordered == 0 ? 0 : 1;
}
