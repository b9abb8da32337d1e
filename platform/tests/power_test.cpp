// The power stand-in's record: the calls kept in memory, and the lines
// appended to the file KEL_POWER_LOG names.
#include "win/power.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "temp_folder.h"
#include "wait_ended.h"

namespace fs = std::filesystem;

namespace {

class PowerLog : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KEL_POWER_ACTIONS");
    win::ClearPowerCalls();
    win::SetExitWindowsResult(TRUE, ERROR_SUCCESS);  // whatever a test before left
  }
  void TearDown() override { unsetenv("KEL_POWER_LOG"); }
  kel_test::TempFolder folder_{"power"};
  const fs::path& root_ = folder_.Path();
};

// A pipe named as the log would hold a reboot until someone read it: the
// call returns at once, and the pipe is never written.
TEST_F(PowerLog, ACallNeverWaitsOnAPipeNamedAsTheLog) {
  const fs::path fifo = root_ / "power.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("KEL_POWER_LOG", fifo.c_str(), 1);
  auto reboot =
      std::async(std::launch::async, [] { return ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0); });
  int reader = -1;
  const BOOL result =
      kel_test::WaitEnded(reboot, [&] { reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK); });
  EXPECT_EQ(result, TRUE);
  if (reader >= 0) close(reader);
  EXPECT_EQ(win::PowerCalls(), std::vector<std::string>{"ExitWindowsEx flags=6 reason=0"});
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

// Every call is appended to the file a link names, which stays a link; the
// record in memory keeps the latest 1000.
TEST_F(PowerLog, LinesGoThroughALinkAndTheRecordKeepsTheLatest) {
  const fs::path log = root_ / "logs/power.log";
  fs::create_directories(log.parent_path());
  fs::create_symlink("logs/power.log", root_ / "link");
  setenv("KEL_POWER_LOG", (root_ / "link").c_str(), 1);
  constexpr int kCalls = 1500;
  for (int i = 0; i < kCalls; ++i) {
    LUID luid{};
    EXPECT_FALSE(LookupPrivilegeValueA(nullptr, ("P" + std::to_string(i)).c_str(), &luid));
  }
  const std::vector<std::string> calls = win::PowerCalls();
  ASSERT_EQ(calls.size(), 1000u);
  EXPECT_EQ(calls.front(), "LookupPrivilegeValueA P500");
  EXPECT_EQ(calls.back(), "LookupPrivilegeValueA P1499");
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));
  std::ifstream in(log);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines)
    if (line != "LookupPrivilegeValueA P" + std::to_string(lines)) break;
  EXPECT_EQ(lines, kCalls) << "every call, in order, in the log file";
}

}  // namespace
