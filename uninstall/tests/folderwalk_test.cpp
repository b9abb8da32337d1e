// The path guards, each on its own: every refusal its header promises is
// its own, whatever its callers check first.
#include "folderwalk.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sandbox.h"

namespace uninstall {
namespace {

using test::BindMount;
using test::DescriptorLimit;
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

using Mounts = std::vector<std::unique_ptr<BindMount>>;

// A walk that deletes files, over a tree made hostile in one way. Paths are
// relative to the sandbox; "@" in a report stands for the sandbox.
struct HostileTree {
  const char* what;
  // Makes the tree, says what packages that stay own and mounts what it
  // mounts; "extra/own.txt" and "outside/" are there already.
  std::function<void(const Sandbox&, TKeptPaths&, Mounts&)> make;
  std::vector<std::string> gone, left;
  std::vector<TWalkLeft> report;
  std::string start = "extra";
  int freeDescriptors = -1;  // none: the limit stays as it is
};

// Walks the case's tree and checks what is left on disk, what the walk
// returns and what it writes on standard error. Nothing outside the tree
// goes in any case.
void Walk(const HostileTree& c) {
  SCOPED_TRACE(c.what);
  Sandbox box;
  const std::vector<std::string> outside = {box.Make("outside/victim.txt"),
                                            box.Make("outside/sub/victim.txt")};
  box.Make("extra/own.txt");
  Mounts mounts;
  TKeptPaths kept;
  c.make(box, kept, mounts);
  auto walk = OpenWalkFolder(box.Path(c.start), box.Folder("win"));
  ASSERT_TRUE(walk);
  std::vector<TWalkLeft> report;
  testing::internal::CaptureStderr();
  {
    std::optional<DescriptorLimit> limit;
    if (c.freeDescriptors >= 0) limit.emplace(c.freeDescriptors);
    report = RemoveDirTree(*walk, true, kept, "T");
  }
  const std::string written = testing::internal::GetCapturedStderr();
  walk.reset();

  for (const std::string& path : c.gone) EXPECT_FALSE(Sandbox::Exists(box.Path(path))) << path;
  for (const std::string& path : c.left) EXPECT_TRUE(Sandbox::Exists(box.Path(path))) << path;
  for (const std::string& path : outside) EXPECT_TRUE(Sandbox::Exists(path)) << path;
  std::vector<TWalkLeft> expected;
  std::string lines;
  for (const TWalkLeft& left : c.report) {
    expected.push_back({box.Path(left.path.substr(1)), left.why});
    lines += "T: left \"" + expected.back().path + "\": " + left.why + ".\n";
  }
  EXPECT_EQ(report, expected);
  EXPECT_EQ(written, lines);
}

const std::string kNoDescriptor = "no file descriptor was left to open it";
const std::string kMountPoint = "a mount point, which no walk enters";

// Descriptors that run out, and what packages that stay own: "apps/K" is
// the folder of a package that stays.
TEST(WalkOverHostileTrees, LeavesWhatItMustAndSaysWhatItCouldNotReach) {
  const HostileTree cases[] = {
      {"a chain far deeper than the descriptors left",
       [](const Sandbox& box, TKeptPaths&, Mounts&) {
         test::MakeChain(box.Path("extra"), 3000, "d", 500);
       },
       {"extra"},
       {},
       {},
       "extra",
       2},
      {"no descriptor left to enter a folder",
       [](const Sandbox& box, TKeptPaths&, Mounts&) { box.Make("extra/sub/file.txt"); },
       {"extra/own.txt"},
       {"extra/sub/file.txt"},
       {{"@extra/sub/", kNoDescriptor}},
       "extra",
       1},
      {"a kept link, and each link on its way, lead into the tree",
       [](const Sandbox& box, TKeptPaths& kept, Mounts&) {
         box.Make("extra/real.dll");
         box.Make("extra/sub/deep/real2.dll");
         box.Folder("apps/K");
         fs::create_symlink(box.Path("extra/real.dll"), box.root / "apps/K/tool.dll");
         fs::create_symlink("deep/real2.dll", box.root / "extra/sub/hop.dll");
         fs::create_symlink(box.Path("extra/sub/hop.dll"), box.root / "apps/K/chain.dll");
         kept.Add(box.Path("apps/K/tool.dll"));
         kept.Add(box.Path("apps/K/chain.dll"));
       },
       {"extra/own.txt"},
       {"extra/real.dll", "extra/sub/hop.dll", "extra/sub/deep/real2.dll", "apps/K/tool.dll"},
       {}},
      {"the walk starts inside a kept package's folder",
       [](const Sandbox& box, TKeptPaths& kept, Mounts&) {
         box.Make("apps/K/extra/unlogged.dat");
         box.Make("apps/K/extra/sub/more.dat");
         kept.Add(box.Path("apps/k/"));
       },
       {},
       {"apps/K/extra/unlogged.dat", "apps/K/extra/sub/more.dat"},
       {},
       "apps/K/extra"},
  };
  for (const HostileTree& c : cases) Walk(c);
}

// Mount points inside the tree: a folder outside, and the sandbox itself,
// mounted there. Needs a mount namespace of the test's own.
TEST(WalkOverHostileTrees, StaysOnTheMountItStartedOn) {
  if (const std::string why = test::PrivateMounts(); !why.empty())
    GTEST_SKIP() << "no bind mounts here: " << why;
  const HostileTree cases[] = {
      {"an outside folder mounted in the tree",
       [](const Sandbox& box, TKeptPaths&, Mounts& mounts) {
         mounts.push_back(
             std::make_unique<BindMount>(box.Path("outside"), box.Folder("extra/mnt")));
       },
       {"extra/own.txt"},
       {"extra/mnt"},
       {{"@extra/mnt/", kMountPoint}}},
      {"the sandbox mounted deep in the tree, over a kept package",
       [](const Sandbox& box, TKeptPaths& kept, Mounts& mounts) {
         box.Make("apps/K/k.dll");
         box.Make("extra/a/b/c.txt");
         kept.Add(box.Path("apps/K/"));
         mounts.push_back(std::make_unique<BindMount>(box.root.string(), box.Folder("extra/a/b/loop")));
       },
       {"extra/own.txt", "extra/a/b/c.txt"},
       {"extra/a/b/loop", "apps/K/k.dll"},
       {{"@extra/a/b/loop/", kMountPoint}}},
  };
  for (const HostileTree& c : cases) Walk(c);
}

}  // namespace
}  // namespace uninstall
