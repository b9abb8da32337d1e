// A removal run of the uninstaller over many packages, made as the window
// makes it (TRemovalRun over the listed rows, Remove for each checked one,
// then Finish), in a sandbox folder of the uninstaller's tests that holds the
// registry file (KEL_REGISTRY), the package folders and their logs.
//   - BM_RemoveRecords/N: N package records, each package with its own
//     folder and a log of two files, all removed in one run, whose records
//     leave the registry file in one rewrite at its end (Finish).
//   - BM_KeptPackages/N: N packages that stay, each with its folder and a
//     log of two files, and one removed package whose log lists N files and
//     whose extra folder holds N files in N / 10 folders: the uninstaller's
//     own part (what the kept packages own, gathered once; the logged files
//     and the extra folder's walk checked against it), with a registry of
//     one record.
// Both should grow linearly in N: compare the times per N. Each checks
// that the run removed every record, and what it must remove alone.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "packages.h"
#include "sandbox.h"

namespace {

using uninstall::TPackageRow;
using uninstall::TRemovalRun;
using uninstall::test::Sandbox;

// A package folder with `files` files and the log that lists them.
TPackageRow Package(const Sandbox& box, const std::string& name, int files, bool checked,
                    const std::string& extra = {}) {
  const std::string folder = box.Folder("apps/" + name);
  std::vector<std::string> logged;
  for (int i = 0; i < files; ++i)
    logged.push_back(box.Make("apps/" + name + "/f" + std::to_string(i) + ".dll") + ",1");
  box.Log(folder, "DAQ", name, logged, extra);
  return {name, folder, checked};
}

void Records(const Sandbox& box, const std::vector<TPackageRow>& rows) {
  std::string text = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DAQ\\Installed Packages]\r\n";
  for (size_t i = 0; i < rows.size(); ++i)
    text += Sandbox::Record(std::to_string(i), rows[i].name + "," + rows[i].folder);
  box.Registry(text);
}

// What a layout made: the rows, a path the run must delete and one it must
// leave.
struct Layout {
  std::vector<TPackageRow> rows;
  std::string gone, kept;
};

// Times the removal run alone, each iteration in a sandbox of its own.
void TimeRemoval(benchmark::State& state, const std::function<Layout(const Sandbox&)>& lay) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      Sandbox box;
      const Layout layout = lay(box);
      const std::string windir = box.Folder("win");
      state.ResumeTiming();
      TRemovalRun run("DAQ", layout.rows, windir);
      for (const TPackageRow& row : layout.rows)
        if (row.checked) run.Remove(row, [](size_t, size_t) {});
      run.Finish();
      state.PauseTiming();
      if (Sandbox::Exists(layout.gone) || !Sandbox::Exists(layout.kept) ||
          !uninstall::ReadPackageRows("DAQ").empty())
        state.SkipWithError("the run did not remove what it should, and that alone");
    }
    state.ResumeTiming();
  }
  state.counters["N"] = static_cast<double>(state.range(0));
}

void BM_RemoveRecords(benchmark::State& state) {
  const auto records = static_cast<int>(state.range(0));
  TimeRemoval(state, [&](const Sandbox& box) {
    Layout layout{{}, box.Path("apps/P0/f0.dll"), box.Make("apps/other.dll")};
    for (int i = 0; i < records; ++i)
      layout.rows.push_back(Package(box, "P" + std::to_string(i), 2, true));
    Records(box, layout.rows);
    return layout;
  });
}

void BM_KeptPackages(benchmark::State& state) {
  const auto kept = static_cast<int>(state.range(0));
  TimeRemoval(state, [&](const Sandbox& box) {
    Layout layout{{}, box.Path("extra"), box.Path("apps/K0/f0.dll")};
    for (int i = 0; i < kept; ++i)
      layout.rows.push_back(Package(box, "K" + std::to_string(i), 2, false));
    for (int i = 0; i < kept; ++i)
      box.Make("extra/d" + std::to_string(i / 10) + "/e" + std::to_string(i));
    layout.rows.push_back(Package(box, "A", kept, true, box.Path("extra")));
    Records(box, {layout.rows.back()});
    return layout;
  });
}

BENCHMARK(BM_RemoveRecords)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_KeptPackages)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
