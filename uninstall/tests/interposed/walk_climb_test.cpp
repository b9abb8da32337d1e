// A walk that opens again, by "..", a folder it had let go, with the folder
// below it moved out of the tree the moment before. This program interposes
// openat: the move runs as the walk asks for "..", so the race goes the same
// way on every run.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "folderwalk.h"
#include "sandbox.h"

namespace {

std::function<void(int)> beforeClimb;  // run once, as ".." is next opened from a folder

}  // namespace

extern "C" int openat(int folder, const char* name, int flags, ...) {
  static const auto real =
      reinterpret_cast<int (*)(int, const char*, int, ...)>(dlsym(RTLD_NEXT, "openat"));
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  if (std::string_view(name) == "..")
    if (auto run = std::exchange(beforeClimb, nullptr)) run(folder);
  return real(folder, name, flags, mode);
}

namespace uninstall {
namespace {

using test::Sandbox;
namespace fs = std::filesystem;

// A chain deeper than the folders a walk holds, the folder of each level
// holding a file of the name an outside file has. The walk climbs back to a
// folder it let go from the folder below it, which has just been moved
// outside: the ".." it opens is the outside folder, which the walk must not
// take for its own. It ends there, naming the folder it could not go back
// to, and deletes nothing outside.
TEST(WalkClimb, AFolderMovedOutOfTheTreeEndsTheWalkWhereItWas) {
  Sandbox box;
  const std::string victim = box.Make("outside/victim.txt");
  std::string folder = "extra";
  for (int level = 0; level < 64; ++level, folder += "/d") box.Make(folder + "/victim.txt");
  auto walk = OpenWalkFolder(box.Path("extra"), box.Folder("win"));
  ASSERT_TRUE(walk);
  std::string moved;
  beforeClimb = [&](int below) {
    moved = fs::read_symlink("/proc/self/fd/" + std::to_string(below)).string();
    fs::rename(moved, box.Path("outside/moved"));
  };

  testing::internal::CaptureStderr();
  const std::vector<TWalkLeft> left = RemoveDirTree(*walk, true, TKeptPaths(), "T");
  const std::string written = testing::internal::GetCapturedStderr();

  ASSERT_FALSE(moved.empty()) << "the walk never climbed back to a folder it let go";
  const std::string where = fs::path(moved).parent_path().string() + "/";
  const std::string why = "it was moved while the walk ran, which ended there";
  EXPECT_EQ(left, (std::vector<TWalkLeft>{{where, why}}));
  EXPECT_EQ(written, "T: left \"" + where + "\": " + why + ".\n");
  EXPECT_TRUE(Sandbox::Exists(victim));
  EXPECT_TRUE(Sandbox::Exists(where));
}

}  // namespace
}  // namespace uninstall
