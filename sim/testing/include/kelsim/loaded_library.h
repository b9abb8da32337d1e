// A library loaded by name (library_fixture.h) on the simulated machine:
// each test starts on an empty machine and without KELSIM, so the library
// finds at load only what the test has plugged or added, and the machine is
// emptied again once the library is unloaded. The fixtures of the libraries
// a test loads by name derive from it.
#pragma once
#include <cstdlib>

#include "kelsim/machine.h"
#include "library_fixture.h"

namespace kelsim::testing {

template <class Exports>
class SimulatedLibraryTest : public kel_test::LibraryFixture<Exports> {
 protected:
  using Base = kel_test::LibraryFixture<Exports>;
  using Base::Base;

  void SetUp() override {
    Base::SetUp();
    unsetenv("KELSIM");
    ResetMachine();
  }

  void TearDown() override {
    Base::TearDown();
    ResetMachine();
  }
};

}  // namespace kelsim::testing
