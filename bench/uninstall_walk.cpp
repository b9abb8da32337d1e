// The uninstaller's walk of an extra folder (OpenWalkFolder, then
// RemoveDirTree deleting files) over a chain of N folders, each named with
// 255 bytes, a file in every hundredth and in the last, in a sandbox folder
// of the uninstaller's tests.
//   - BM_DeepChain/N: nothing kept.
//   - BM_DeepChainKept/N: a package that stays logs the chain's last file,
//     so the walk carries its place among the kept paths all the way down
//     and leaves the chain that holds that file.
// Both should grow linearly in N: compare the times per N. The peak memory
// of the process is given as a counter, the sizes running smallest first.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "folderwalk.h"
#include "sandbox.h"

namespace {

using uninstall::TKeptPaths;
using uninstall::test::Sandbox;

const std::string kName(255, 'n');

double PeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

// Times the walk alone, each iteration in a sandbox of its own.
void TimeWalk(benchmark::State& state, bool keepLast) {
  const auto levels = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    {
      Sandbox box;
      uninstall::test::MakeChain(box.Path("extra"), levels, kName, 100);
      TKeptPaths kept;
      std::string last = box.Path("extra");
      for (int i = 0; i < levels; ++i) last += "/" + kName;
      if (keepLast) kept.Add(last + "/f");
      auto walk = uninstall::OpenWalkFolder(box.Path("extra"), box.Folder("win"));
      if (!walk) {
        state.SkipWithError("the chain cannot be walked");
        break;
      }
      state.ResumeTiming();
      const auto left = uninstall::RemoveDirTree(*walk, true, kept, "bench");
      state.PauseTiming();
      if (!left.empty() || Sandbox::Exists(box.Path("extra")) != keepLast)
        state.SkipWithError("the walk did not leave what it should, and that alone");
      // The sandbox's own removal would need a descriptor per level.
      if (keepLast) uninstall::RemoveDirTree(*walk, true, TKeptPaths(), "bench");
    }
    state.ResumeTiming();
  }
  state.counters["levels"] = static_cast<double>(levels);
  state.counters["peak_MiB"] = PeakMiB();
}

void BM_DeepChain(benchmark::State& state) { TimeWalk(state, false); }
void BM_DeepChainKept(benchmark::State& state) { TimeWalk(state, true); }

// Each size once, smallest first.
void Sizes(benchmark::internal::Benchmark* bench) {
  bench->Arg(1000)->Arg(2000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
  bench->UseRealTime();
}

BENCHMARK(BM_DeepChain)->Apply(Sizes);
BENCHMARK(BM_DeepChainKept)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
