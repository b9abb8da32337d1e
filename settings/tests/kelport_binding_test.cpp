// The run-time binding of the port-I/O library. Each case runs in a process
// of its own, as the binding is process-wide and never released.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kelsim/portio.h"
#include "llkelport.h"

namespace {

int BoundEntries() {
  int n = 0;
#define KELPORT_COUNT(name) n += llkelport::name != nullptr;
  KELPORT_BOUND_EXPORTS(KELPORT_COUNT)
#undef KELPORT_COUNT
  return n;
}

class KelportBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KEL_POWER_ACTIONS");
    unsetenv("KELSIM");
    folder_ = std::filesystem::temp_directory_path() / ("settings_kelport_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    setenv("KEL_REGISTRY", (folder_ / "registry.reg").c_str(), 1);
    // Two cards, plugged before the library lists them at its load.
    kelsim::portio::AddCard(0x0E50, 0x300);
    kelsim::portio::AddCard(0x0E51, 0x320);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

TEST_F(KelportBinding, TheLibraryBindsEveryNameAndCountsTheCards) {
  EXPECT_FALSE(llkelport::Ready());
  EXPECT_EQ(llkelport::CardCount(), 2);
  ASSERT_TRUE(llkelport::Ready());
  EXPECT_EQ(BoundEntries(), 33);
  // The entries reach the library: a card-relative write reads back.
  EXPECT_EQ(llkelport::RelOutPortB(1, 2, 0x5A), 0);
  EXPECT_EQ(llkelport::RelInPortB(1, 2), 0x5A);
  EXPECT_EQ(kelsim::portio::Port(0x322), 0x5Au);
  // Once ready it stays bound, whatever a later call names.
  auto* const bound = llkelport::GetNumCards;
  llkelport::LoadKelport("Missing.dll");
  EXPECT_TRUE(llkelport::Ready());
  EXPECT_EQ(llkelport::GetNumCards, bound);
}

class KelportMissing : public KelportBinding, public ::testing::WithParamInterface<const char*> {};

TEST_P(KelportMissing, LeavesTheBindingUnreadyUntilTheLibraryIsWhole) {
  llkelport::LoadKelport(GetParam());
  EXPECT_FALSE(llkelport::Ready());
  EXPECT_EQ(llkelport::CardCount(GetParam()), 0);
  EXPECT_LT(BoundEntries(), 33);
  // A later call while unready loads again: the whole library binds.
  EXPECT_EQ(llkelport::CardCount(), 2);
  EXPECT_TRUE(llkelport::Ready());
  EXPECT_EQ(BoundEntries(), 33);
}

// No library of that name; one lacking the first name looked up; one lacking
// only the last, so every name before it was found.
INSTANTIATE_TEST_SUITE_P(Libraries, KelportMissing,
                         ::testing::Values("Missing.dll", "KelportNoFirst.dll", "KelportNoLast.dll"));

TEST_F(KelportBinding, OnlyTheLastNameMissingStillBindsTheRest) {
  llkelport::LoadKelport("KelportNoLast.dll");
  EXPECT_FALSE(llkelport::Ready());
  EXPECT_EQ(BoundEntries(), 32);
  EXPECT_EQ(llkelport::RelOutPortDWord, nullptr);
}

TEST_F(KelportBinding, TheCurrentFolderIsNotSearched) {
  const std::filesystem::path own =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libkelport.so";
  std::filesystem::copy_file(own, folder_ / "libkelporthere.so");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(folder_);
  llkelport::LoadKelport("KelportHere.dll");
  std::filesystem::current_path(before);
  EXPECT_FALSE(llkelport::Ready());
  EXPECT_EQ(BoundEntries(), 0);
}

}  // namespace
