// The path guards, each on its own: every refusal its header promises is
// its own, whatever its callers check first.
#include "folderwalk.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sandbox.h"

namespace uninstall {
namespace {

using test::Sandbox;
using test::WorkingFolder;
using namespace std::string_literals;
namespace fs = std::filesystem;

// A sandbox with a file outside the package and the ways a path can be
// made to reach it.
class PathGuards : public testing::Test {
 protected:
  PathGuards() {
    box.Folder("apps/A/sub");
    fs::create_directory_symlink(box.Path("outside"), box.root / "apps/A/dirlink");
    fs::create_symlink(victim, box.root / "apps/A/filelink");
  }
  std::string At(const std::string& text) const {
    return text.starts_with("@") ? box.Path(text.substr(1)) : text;
  }

  Sandbox box;
  const std::string victim = box.Make("outside/victim.txt");
  const std::string emptyDir = box.Folder("outside/emptydir");
};

TEST_F(PathGuards, ClimbsOutFindsEveryDotDotComponent) {
  const std::pair<std::string, bool> cases[] = {
      {"..", true},      {"/..", true},    {"a/..", true},      {"../a", true},
      {"/a/../b", true}, {"//..//", true}, {"/a/./../b", true}, {"a/..b", false},
      {"/a/b..", false}, {"...", false},   {"/a/.../b", false}, {"/a/..\\b", false},
      {"/a/./b", false}, {"", false},      {"/a/.. /b", false},
  };
  for (const auto& [path, climbs] : cases) EXPECT_EQ(ClimbsOut(path), climbs) << path;
}

// Each path would reach the outside folder if DeleteLoggedFile did not
// refuse it itself.
TEST_F(PathGuards, DeleteLoggedFileRefusesWhatItsHeaderRefuses) {
  const std::pair<const char*, std::string> cases[] = {
      {"relative, from the root", box.Path("outside/victim.txt").substr(1)},
      {"climbing", "@apps/A/../../outside/victim.txt"},
      {"climbing at the end", "@outside/emptydir/../victim.txt"},
      {"NUL byte", "@outside/victim.txt\0.bak"s},
      {"folder link on the way", "@apps/A/dirlink/victim.txt"},
      {"a folder", "@outside/emptydir"},
      {"a folder with its delimiter", "@outside/emptydir/"},
      {"a folder as dot", "@outside/emptydir/."},
  };
  WorkingFolder here(box.root.string());
  for (const auto& [what, path] : cases) {
    EXPECT_FALSE(DeleteLoggedFile(At(path))) << what;
    EXPECT_TRUE(Sandbox::Exists(victim)) << what;
    EXPECT_TRUE(Sandbox::Exists(emptyDir)) << what;
  }
  EXPECT_TRUE(DeleteLoggedFile(box.Path("apps/A/filelink")));
  EXPECT_FALSE(Sandbox::Exists(box.Path("apps/A/filelink"))) << "a link goes as a link";
  EXPECT_TRUE(Sandbox::Exists(victim));
}

// Each folder is one a walk must not start from; the Windows folder is
// "outer/win".
TEST_F(PathGuards, OpenWalkFolderRefusesWhatItsHeaderRefuses) {
  const std::string windir = box.Folder("outer/win");
  box.Folder("outer/win/System32");
  box.Folder("apps/.hidden");
  box.Make("apps/file.txt");
  fs::create_directory_symlink(box.Path("outer"), box.root / "toouter");
  fs::create_directory_symlink(box.Path("outer/win"), box.root / "towin");
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"relative, from the root", box.Path("apps/A").substr(1)},
      {"the root", "/"},
      {"the root twice", "//"},
      {"climbing", "@apps/A/../A"},
      {"climbing to the root", "@../../../../../../../.."},
      {"NUL byte", "@apps/A\0/sub"s},
      {"a link", "@apps/A/dirlink"},
      {"a link on the way", "@toouter/win/System32"},
      {"hidden", "@apps/.hidden"},
      {"missing", "@apps/missing"},
      {"a file", "@apps/file.txt"},
      {"the Windows folder", "@outer/win"},
      {"the Windows folder with its delimiter", "@outer/win/"},
      {"an ancestor of the Windows folder", "@outer"},
      {"the sandbox, an ancestor too", "@"},
  };
  for (const auto& [what, folder] : cases) EXPECT_FALSE(OpenWalkFolder(At(folder), windir)) << what;
  EXPECT_FALSE(OpenWalkFolder(windir, box.Path("towin")))
      << "the Windows folder named through a link";
  EXPECT_FALSE(OpenWalkFolder(box.Path("outer"), box.Path("towin/System32/..")));
  EXPECT_FALSE(OpenWalkFolder("/", "")) << "without a Windows folder the root is still refused";

  const std::pair<std::string, std::string> walkable[] = {
      {"@outer/win/System32", "@outer/win/System32/"},
      {"@apps//A/./sub/", "@apps/A/sub/"},
  };
  for (const auto& [folder, path] : walkable) {
    auto walk = OpenWalkFolder(At(folder), windir);
    ASSERT_TRUE(walk) << folder;
    EXPECT_EQ(walk->path, At(path));
    EXPECT_EQ(walk->name, fs::path(At(path)).parent_path().filename());
  }
  EXPECT_TRUE(OpenWalkFolder(box.Path("outer"), "")) << "without a Windows folder";
}

}  // namespace
}  // namespace uninstall
