// The extra folder's walk against another process that keeps swapping the
// folders it is about to enter for links to a folder outside the package.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "packages.h"
#include "sandbox.h"

namespace uninstall {
namespace {

using test::Sandbox;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 2000;
// The outside folder holds the files of every tenth of them.
constexpr int kOutside = kFolders / 10;
// Rounds while the next one fits before the deadline; the first always runs.
constexpr int kRounds = 8;
constexpr auto kDeadline = std::chrono::seconds(10);

// Another process that keeps exchanging a folder and a link to the outside
// folder, putting the link back under whichever name a walk deleted.
// Killed when it goes out of scope.
class Swapper {
 public:
  Swapper(const std::string& folder, const std::string& link, const std::string& outside)
      : process_(fork()) {
    if (process_.Pid() != 0) return;
    // Only system calls from here on: the child of a forked test process.
    for (;;) {
      if (syscall(SYS_renameat2, AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(),
                  RENAME_EXCHANGE) == 0) {
        sched_yield();
        continue;
      }
      symlink(outside.c_str(), link.c_str());
      symlink(outside.c_str(), folder.c_str());
    }
  }
  bool Started() const { return process_.Started(); }

 private:
  test::ChildProcess process_;
};

size_t FilesUnder(const std::string& folder) {
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    files += entry.is_regular_file();
  return files;
}

// The extra folder holds a folder of a few thousand folders, each with a
// file, and a link to an outside folder laid out alike for every tenth of
// them. Whatever the swapper does to the two while the walk runs, the walk
// deletes nothing outside.
TEST(WalkRace, ASwapperCannotLeadTheWalkOutside) {
  Sandbox box;
  box.SetWindir("win");
  for (int i = 0; i < kOutside; ++i) box.Make("outside/s" + std::to_string(i * 10) + "/f");
  const std::string outside = box.Path("outside");
  const std::string a = box.Folder("apps/A"), extra = box.Path("extra");
  const auto deadline = Clock::now() + kDeadline;
  Clock::duration longest{};
  int rounds = 0;
  for (; rounds < kRounds && (rounds == 0 || Clock::now() + longest < deadline); ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    const auto start = Clock::now();
    for (int i = 0; i < kFolders; ++i) box.Make("extra/d/s" + std::to_string(i) + "/f");
    fs::create_directory_symlink(outside, box.root / "extra/l");
    box.Log(a, "DAQ", "A", {}, extra);
    box.Registry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\DAQ\\Installed Packages]\r\n" +
                 Sandbox::Record("1", "A," + a));
    {
      Swapper swapper(box.Path("extra/d"), box.Path("extra/l"), outside);
      ASSERT_TRUE(swapper.Started());
      const std::vector<TPackageRow> rows = {{"A", a, true}};
      TRemovalRun run("DAQ", rows, box.Path("win"));
      run.Remove(rows[0], [](size_t, size_t) {});
      run.Finish();
    }
    ASSERT_EQ(FilesUnder(outside), size_t{kOutside});
    fs::remove_all(extra);
    box.Folder("apps/A");
    longest = std::max(longest, Clock::now() - start);
  }
  RecordProperty("rounds", rounds);
}

}  // namespace
}  // namespace uninstall
