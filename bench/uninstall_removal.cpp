// A removal run of the uninstaller over many packages, made as the window
// makes it (TRemovalRun over the listed rows, then Remove for each checked
// one), in a temporary folder that holds the registry file (KEL_REGISTRY),
// the package folders and their logs.
//   - BM_RemoveRecords/N: N package records, each package with its own
//     folder and a log of two files, all removed in one run. Its time is
//     mostly the registry's: every record deleted is a rewrite of the file.
//   - BM_KeptPackages/N: N packages that stay, each with its folder and a
//     log of two files, and one removed package whose log lists N files and
//     whose extra folder holds N files in N / 10 folders: the uninstaller's
//     own part (what the kept packages own, gathered once; the logged files
//     and the extra folder's walk checked against it), with a registry of
//     one record.
// Both should grow linearly in N: compare the times per N.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "packages.h"

namespace {

namespace fs = std::filesystem;
using uninstall::TPackageRow;
using uninstall::TRemovalRun;

// A temporary folder for one iteration, holding the registry file.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "uninstall_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    setenv("KEL_REGISTRY", (root_ / "registry.reg").c_str(), 1);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::string Path(const std::string& relative) const { return (root_ / relative).string(); }
  void Write(const std::string& relative, const std::string& text) const {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // The package list: one record per row, "name,folder".
  void Registry(const std::vector<TPackageRow>& rows) const {
    std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DAQ\\Installed Packages]\r\n";
    for (size_t i = 0; i < rows.size(); ++i)
      text += "\"" + std::to_string(i) + "\"=\"" + rows[i].name + "," + rows[i].folder + "\"\r\n";
    Write("registry.reg", text);
  }
  // A package folder with `files` files and the log that lists them.
  TPackageRow Package(const std::string& name, int files, bool checked,
                      const std::string& extra = {}) const {
    const std::string folder = Path("apps/" + name);
    std::string log;
    if (!extra.empty()) log += "[START]\r\nDAQ File Log - " + name + "=" + extra + "\r\n";
    log += "[DAQ File Log - " + name + "]\r\n";
    for (int i = 0; i < files; ++i) {
      const std::string file = "f" + std::to_string(i) + ".dll";
      Write("apps/" + name + "/" + file, "x");
      log += "F" + std::to_string(i) + "=" + folder + "/" + file + ",1\r\n";
    }
    Write("apps/" + name + "/FileLog.ini", log);
    return {name, folder, checked};
  }
  std::string Windir() const {
    fs::create_directories(root_ / "win");
    return Path("win");
  }

 private:
  fs::path root_;
};

void RemoveChecked(const std::vector<TPackageRow>& rows, const std::string& windir) {
  TRemovalRun run("DAQ", rows, windir);
  for (const TPackageRow& row : rows)
    if (row.checked) run.Remove(row, [](size_t, size_t) {});
}

void BM_RemoveRecords(benchmark::State& state) {
  const auto records = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    {
      Scratch scratch;
      std::vector<TPackageRow> rows;
      for (int i = 0; i < records; ++i)
        rows.push_back(scratch.Package("P" + std::to_string(i), 2, true));
      scratch.Registry(rows);
      const std::string windir = scratch.Windir();
      state.ResumeTiming();
      RemoveChecked(rows, windir);
      state.PauseTiming();
      if (fs::exists(scratch.Path("apps/P0/f0.dll"))) state.SkipWithError("P0 was not removed");
    }
    state.ResumeTiming();
  }
  state.counters["records"] = records;
}

void BM_KeptPackages(benchmark::State& state) {
  const auto kept = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    {
      Scratch scratch;
      std::vector<TPackageRow> rows;
      for (int i = 0; i < kept; ++i)
        rows.push_back(scratch.Package("K" + std::to_string(i), 2, false));
      for (int i = 0; i < kept; ++i)
        scratch.Write("extra/d" + std::to_string(i / 10) + "/e" + std::to_string(i), "x");
      rows.push_back(scratch.Package("A", kept, true, scratch.Path("extra")));
      scratch.Registry({rows.back()});
      const std::string windir = scratch.Windir();
      state.ResumeTiming();
      RemoveChecked(rows, windir);
      state.PauseTiming();
      if (fs::exists(scratch.Path("extra")) || !fs::exists(scratch.Path("apps/K0/f0.dll")))
        state.SkipWithError("the run did not remove A alone");
    }
    state.ResumeTiming();
  }
  state.counters["packages"] = kept;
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
