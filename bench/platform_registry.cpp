// The registry file at scale, through the calls the libraries make:
//   - every value of a key of 100,000 enumerated (name and data), then each
//     read by name, as a program lists its cards or packages;
//   - the first read after another program changed the file, which parses
//     it whole;
//   - values deleted one by one from a key of 10,000, each a rewrite of the
//     whole file (written beside it, flushed to disk, renamed over it).
// The file lies in a folder of its own under TMPDIR (or /tmp).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "win/registry.h"
#include "win/text.h"

namespace {

namespace fs = std::filesystem;

constexpr const char16_t* kKey = u"Software\\Maker\\Installed Packages";

class RegistryFolder {
 public:
  RegistryFolder() {
    std::string pattern = (fs::temp_directory_path() / "registry_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    setenv("KEL_REGISTRY", File().c_str(), 1);
  }
  ~RegistryFolder() { fs::remove_all(folder_); }
  fs::path File() const { return folder_ / "registry.reg"; }

  // One key of `count` package records, as an installer leaves them, last
  // changed a minute ago: a file read within moments of a change is read
  // again at the next call, which is not what is measured here.
  void Write(int count) const {
    {
      std::ofstream out(File(), std::ios::binary);
      out << "Windows Registry Editor Version 5.00\r\n\r\n"
             "[HKEY_LOCAL_MACHINE\\Software\\Maker\\Installed Packages]\r\n";
      for (int i = 0; i < count; ++i)
        out << "\"Package " << i << "\"=\"Package " << i << ",C:\\\\Program Files\\\\Maker\\\\"
            << i << "\\\\FileLog.ini\"\r\n";
    }
    fs::last_write_time(File(), fs::file_time_type::clock::now() - std::chrono::minutes(1));
  }
  // Write, outside the time measured.
  void Rewrite(benchmark::State& state, int count) const {
    state.PauseTiming();
    Write(count);
    state.ResumeTiming();
  }

 private:
  fs::path folder_;
};

std::u16string Name(int i) { return win::Utf8ToUtf16("Package " + std::to_string(i)); }

HKEY Open(REGSAM access) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, access, &key) != ERROR_SUCCESS) std::abort();
  return key;
}

// The file is read once before the runs (the next benchmark times that).
void BM_EnumerateAndQuery100k(benchmark::State& state) {
  constexpr int kValues = 100'000;
  RegistryFolder folder;
  folder.Write(kValues);
  RegCloseKey(Open(KEY_QUERY_VALUE));
  char16_t name[64];
  BYTE data[512];
  for (auto _ : state) {
    HKEY key = Open(KEY_QUERY_VALUE);
    int listed = 0;
    for (DWORD i = 0;; ++i) {
      DWORD nameSize = 64, type = 0, size = sizeof data;
      if (RegEnumValueW(key, i, name, &nameSize, nullptr, &type, data, &size) != ERROR_SUCCESS)
        break;
      ++listed;
    }
    for (int i = 0; i < kValues; ++i) {
      DWORD type = 0, size = sizeof data;
      if (RegQueryValueExW(key, Name(i).c_str(), nullptr, &type, data, &size) != ERROR_SUCCESS)
        state.SkipWithError("a value was not found");
    }
    RegCloseKey(key);
    if (listed != kValues) state.SkipWithError("the listing is short");
  }
}
BENCHMARK(BM_EnumerateAndQuery100k)->Unit(benchmark::kMillisecond);

void BM_FirstReadAfterAChange100k(benchmark::State& state) {
  RegistryFolder folder;
  BYTE data[512];
  for (auto _ : state) {
    folder.Rewrite(state, 100'000);
    HKEY key = Open(KEY_QUERY_VALUE);
    DWORD type = 0, size = sizeof data;
    if (RegQueryValueExW(key, Name(99'999).c_str(), nullptr, &type, data, &size) != ERROR_SUCCESS)
      state.SkipWithError("the value was not found");
    RegCloseKey(key);
  }
}
BENCHMARK(BM_FirstReadAfterAChange100k)->Unit(benchmark::kMillisecond);

// Per deletion: 200 values of 10,000, each read first as the uninstaller does.
void BM_DeleteOneByOne10k(benchmark::State& state) {
  constexpr int kDeleted = 200;
  RegistryFolder folder;
  BYTE data[512];
  for (auto _ : state) {
    folder.Rewrite(state, 10'000);
    HKEY key = Open(KEY_ALL_ACCESS);
    for (int i = 0; i < kDeleted; ++i) {
      DWORD type = 0, size = sizeof data;
      const std::u16string name = Name(i * 50);
      if (RegQueryValueExW(key, name.c_str(), nullptr, &type, data, &size) != ERROR_SUCCESS ||
          RegDeleteValueW(key, name.c_str()) != ERROR_SUCCESS)
        state.SkipWithError("a deletion failed");
    }
    RegCloseKey(key);
  }
  state.SetItemsProcessed(state.iterations() * kDeleted);
}
BENCHMARK(BM_DeleteOneByOne10k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
