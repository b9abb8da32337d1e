// A library loaded the way a program binding it at run time does. The test
// first sets up what the library finds as it loads (devices, the Windows
// version, the registry), then calls Load, which binds every entry point the
// library exports (see bound_exports.h); the library is unloaded at the end
// of the test, which runs its unload handler and ends its threads, so
// everything they did is done.
//
// Each test starts with the platform's stand-ins as a process finds them,
// and none may ever reach a real power action: KEL_POWER_ACTIONS and
// KEL_POWER_LOG are unset first.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "win/base.h"
#include "win/power.h"
#include "win/version.h"

namespace kel_test {

template <class Exports>
class LibraryFixture : public ::testing::Test {
 protected:
  explicit LibraryFixture(const char* path) : path_(path) {}

  void SetUp() override {
    unsetenv("KEL_POWER_ACTIONS");
    unsetenv("KEL_POWER_LOG");
    win::SetReportedVersion(10, 0, 19045, VER_PLATFORM_WIN32_NT);
    win::SetExitWindowsResult(TRUE, ERROR_SUCCESS);
    win::ClearPowerCalls();
  }

  void TearDown() override { Unload(); }

  void Load() {
    library_ = dlopen(path_, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    k.BindAll([this](auto& entry, const char* name) { Bind(entry, name); });
  }

  void Unload() {
    if (library_ != nullptr) dlclose(library_);
    library_ = nullptr;
  }

  void* Symbol(const std::string& name) const { return dlsym(library_, name.c_str()); }

  Exports k;

 private:
  template <class F>
  void Bind(F& entry, const char* name) {
    entry = reinterpret_cast<F>(dlsym(library_, name));
    ASSERT_NE(entry, nullptr) << name;
  }

  const char* const path_;
  void* library_ = nullptr;
};

}  // namespace kel_test
