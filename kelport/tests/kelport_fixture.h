// Loads libkelport.so the way a program binding it at run time does, after
// the test has plugged its simulated cards (the library lists the cards once,
// when it is loaded), and unloads it at the end of the test, which runs the
// library's unload handler and joins its threads. Every test starts on an
// empty simulated machine, so the cases also run in one process.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "kelport.h"
#include "kelsim/portio.h"
#include "result_code.h"
#include "win/base.h"
#include "win/power.h"
#include "win/version.h"

namespace portio = kelsim::portio;

// Every entry point of the library, bound by name, of the type kelport.h
// declares (its calling convention included).
struct KelportApi {
#define KEL_EXPORT(kind, ret, name, params, args) decltype(&::name) name = nullptr;
#define KEL_ALIAS(ret, name, target, params) decltype(&::name) name = nullptr;
#include "exports.inc"
#undef KEL_EXPORT
#undef KEL_ALIAS
};

class KelportTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kTimeoutMs = 10000;

  void SetUp() override {
    // No test may ever reach a real power action.
    unsetenv("KEL_POWER_ACTIONS");
    unsetenv("KELSIM");
    kelsim::ResetMachine();
    // The platform's stand-ins as a process starts with them.
    win::SetReportedVersion(10, 0, 19045, VER_PLATFORM_WIN32_NT);
    win::SetExitWindowsResult(TRUE, ERROR_SUCCESS);
    win::ClearPowerCalls();
    folder_ = std::filesystem::temp_directory_path() / ("kelport_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    setenv("KEL_REGISTRY", (folder_ / "registry.reg").c_str(), 1);
  }

  void TearDown() override {
    Unload();
    kelsim::ResetMachine();
    std::filesystem::remove_all(folder_);
  }

  void WriteRegistry(const std::string& body) {
    std::ofstream(folder_ / "registry.reg") << "Windows Registry Editor Version 5.00\n\n" << body;
  }

  void Load() {
    library_ = dlopen(KELPORT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
#define KEL_EXPORT(kind, ret, name, params, args) Bind(k.name, #name);
#define KEL_ALIAS(ret, name, target, params) Bind(k.name, #name);
#include "exports.inc"
#undef KEL_EXPORT
#undef KEL_ALIAS
  }

  // Unloading joins the library's threads, so everything they did is done.
  void Unload() {
    if (library_ != nullptr) dlclose(library_);
    library_ = nullptr;
  }

  template <class F>
  void Bind(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(library_, name));
    ASSERT_NE(f, nullptr) << name;
  }

  void* Symbol(const char* name) { return dlsym(library_, name); }

  std::filesystem::path folder_;
  void* library_ = nullptr;
  KelportApi k;
};

// Requests of one control code in the driver's log.
inline std::vector<portio::Request> RequestsOf(uint32_t code) {
  std::vector<portio::Request> out;
  for (auto& r : portio::Requests())
    if (r.code == code) out.push_back(r);
  return out;
}

// A counter a callback thread bumps and a test waits on, with a deadline.
struct CallCounter {
  std::mutex lock;
  std::condition_variable changed;
  int calls = 0;
  uint32_t lastContext = 0;

  void Reset() {
    std::lock_guard guard(lock);
    calls = 0;
    lastContext = 0;
  }
  void Bump(uint32_t context) {
    std::lock_guard guard(lock);
    ++calls;
    lastContext = context;
    changed.notify_all();
  }
  bool WaitFor(int count, uint32_t ms) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return calls >= count; });
  }
};
