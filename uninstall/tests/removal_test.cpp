#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "folderwalk.h"
#include "packages.h"
#include "sandbox.h"
#include "win/files.h"

namespace uninstall {
namespace {

using test::Sandbox;
using test::WorkingFolder;
using namespace std::string_literals;

const std::string kPackages = "HKEY_LOCAL_MACHINE\\SOFTWARE\\DAQ\\Installed Packages";
const std::string kUninstall =
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

std::string UninstallEntry(const std::string& keyName) {
  return "[" + kUninstall + keyName + "]\r\n" + Sandbox::Record("DisplayName", keyName) +
         Sandbox::Record("UninstallString", "x") + Sandbox::Record("ModifyPath", "y") +
         Sandbox::Record("Other", "kept");
}

std::string ArpValue(const std::string& keyName, const std::string& value) {
  return Sandbox::Value("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + keyName,
                        value)
      .value_or("<none>");
}

// Removes `name` with the other rows kept, recording the progress calls.
std::vector<std::pair<size_t, size_t>> Remove(const std::vector<TPackageRow>& rows,
                                              const std::string& name,
                                              const std::string& windir = {}) {
  std::vector<std::pair<size_t, size_t>> progress;
  TRemovalRun run("DAQ", rows, windir);
  for (const TPackageRow& row : rows)
    if (row.name == name)
      run.Remove(row, [&](size_t done, size_t total) { progress.emplace_back(done, total); });
  run.Finish();
  return progress;
}

TEST(PackageList, RowsAreSortedWithoutCaseAndListedOnce) {
  Sandbox box;
  box.Registry("[" + kPackages + "]\r\n" + Sandbox::Record("1", "Beta,/opt/b") +
               Sandbox::Record("2", "alpha,/opt/a, with comma") +
               Sandbox::Record("3", "Beta,/opt/b") + Sandbox::Record("4", "BETA,/OPT/B") +
               "\"5\"=dword:00000001\r\n" + Sandbox::Record("6", "gamma"));
  EXPECT_EQ(ReadPackageRows("DAQ"),
            (std::vector<std::string>{"alpha, /opt/a, with comma", "Beta, /opt/b", "gamma, "}));
  TPackageRow row = SplitRow("alpha, /opt/a, with comma");
  EXPECT_EQ(row.name, "alpha");
  EXPECT_EQ(row.folder, "/opt/a, with comma");
  EXPECT_TRUE(ReadPackageRows("Other").empty());
}

// A value name longer than any fixed buffer: the packages after it are
// listed too, and its record is deleted by that name with its package.
TEST(PackageList, TakesValueNamesOfAnyLength) {
  Sandbox box;
  const std::string b = box.Folder("apps/B");
  const std::string longName(70000, 'n');
  box.Registry("[" + kPackages + "]\r\n" + Sandbox::Record("1", "A,/opt/a") +
               Sandbox::Record(longName, "B," + b) + Sandbox::Record("3", "C,/opt/c"));
  EXPECT_EQ(ReadPackageRows("DAQ"),
            (std::vector<std::string>{"A, /opt/a", "B, " + b, "C, /opt/c"}));

  Remove({{"A", "/opt/a", false}, {"B", b, true}, {"C", "/opt/c", false}}, "B");
  EXPECT_EQ(ReadPackageRows("DAQ"), (std::vector<std::string>{"A, /opt/a", "C, /opt/c"}));
}

// A is removed, B is kept: what B also logs stays, and so does anything
// with MSVBVM in its path; A's empty folders, extra folder, records and
// Add/Remove Programs values go.
TEST(PackageRemoval, RemovesTheLoggedFilesThatNoKeptPackageLogs) {
  Sandbox box;
  const std::string a = box.Folder("apps/A"), b = box.Folder("apps/B");
  const std::string onlyA = box.Make("apps/A/bin/a.dll"), twice = box.Make("apps/A/bin/b.dll");
  const std::string dotted = box.Make("apps/A/bin/c.dll");
  const std::string vb = box.Make("apps/A/bin/MsVbVm60.dll"),
                    shared = box.Make("shared/common.dll");
  const std::string unlogged = box.Make("apps/A/data/keep.dat");
  box.Folder("apps/A/bin/empty/deeper");
  box.Make("extra/x.txt");
  box.Make("extra/sub/.hidden-file");
  box.Log(a, "DAQ", "A",
          {onlyA + ",1", shared + ",2", vb + ",3", box.Path("apps/A/data") + ",4",
           box.Path("apps/A/nocomma.txt"), box.Path("apps/A//bin/./c.dll") + ",6"},
          box.Path("extra"));
  box.Log(a, "DAQ", "A", {twice + ",5"});  // the same section and keys again
  box.Make("apps/A/nocomma.txt");
  box.Log(b, "DAQ", "B", {box.Path("SHARED/COMMON.DLL") + ",1", box.Path("apps/B/b.exe") + ",1"});
  box.Make("apps/B/b.exe");
  box.Registry("[" + kPackages + "]\r\n" + Sandbox::Record("1", "A," + a) +
               Sandbox::Record("2", "A," + a) + Sandbox::Record("3", "B," + b) +
               Sandbox::Record("4", "A," + a + "/") + UninstallEntry("DAQ A") +
               UninstallEntry("DAQ B") + UninstallEntry("DAQ Data Acquisition"));

  auto progress = Remove({{"A", a, true}, {"B", b, false}}, "A", box.Folder("win"));

  for (const std::string& gone : {onlyA, twice, dotted, a + "/FileLog.ini", box.Path("extra")})
    EXPECT_FALSE(Sandbox::Exists(gone)) << gone;
  for (const std::string& kept : {shared, vb, unlogged, box.Path("apps/A/nocomma.txt"),
                                  box.Path("apps/B/b.exe"), b + "/FileLog.ini"})
    EXPECT_TRUE(Sandbox::Exists(kept)) << kept;
  EXPECT_FALSE(Sandbox::Exists(box.Path("apps/A/bin/empty"))) << "empty folders are removed";
  EXPECT_TRUE(Sandbox::Exists(box.Path("apps/A/bin"))) << "it still holds the MSVBVM file";

  EXPECT_EQ(ReadPackageRows("DAQ"), (std::vector<std::string>{"A, " + a + "/", "B, " + b}))
      << "only the records that are exactly A," << a << " go";
  EXPECT_EQ(ArpValue("DAQ A", "DisplayName"), "<none>");
  EXPECT_EQ(ArpValue("DAQ A", "UninstallString"), "<none>");
  EXPECT_EQ(ArpValue("DAQ A", "ModifyPath"), "<none>");
  EXPECT_EQ(ArpValue("DAQ A", "Other"), "kept") << "the key and its other values stay";
  EXPECT_EQ(ArpValue("DAQ B", "DisplayName"), "DAQ B");
  EXPECT_EQ(ArpValue("DAQ Data Acquisition", "DisplayName"), "DAQ Data Acquisition");

  // a.dll, c.dll, b.dll, the folder "data" (a folder is never deleted), the
  // empty path of the value without a comma, and the log itself.
  const size_t files = 6;
  ASSERT_EQ(progress.size(), files + 1);
  for (size_t i = 0; i <= files; ++i) EXPECT_EQ(progress[i], std::make_pair(i, files));
}

// A shares its folder, and so its log, with the kept B; B logs a file that
// A lists twice.
TEST(PackageRemoval, KeepsEveryCopyOfASharedFileAndASharedLog) {
  Sandbox box;
  const std::string folder = box.Folder("apps/AB");
  const std::string shared = box.Make("apps/AB/common.dll"), own = box.Make("apps/AB/a.dll");
  box.Log(folder, "DAQ", "A", {shared + ",1", own + ",1", shared + ",again"});
  box.Log(folder, "DAQ", "B", {box.Path("apps/ab/COMMON.dll") + ",1"});
  box.Registry("[" + kPackages + "]\r\n" + Sandbox::Record("1", "A," + folder) +
               Sandbox::Record("2", "B," + folder));

  Remove({{"A", folder, true}, {"B", box.Path("apps/./AB/"), false}}, "A");

  EXPECT_FALSE(Sandbox::Exists(own));
  EXPECT_TRUE(Sandbox::Exists(shared));
  EXPECT_TRUE(Sandbox::Exists(folder + "/FileLog.ini"));
  EXPECT_EQ(ReadPackageRows("DAQ"), std::vector<std::string>{"B, " + folder});
}

// Folders a walk must never start from. The root cases are checked on the
// guard alone: a walk from there would reach the whole machine.
TEST(PackageRemoval, WalkableFolderRefusesRootsTheWindowsFolderAndItsAncestors) {
  Sandbox box;
  const std::string windir = box.Folder("outer/win");
  box.Folder("outer/win/System32");
  std::filesystem::create_directory_symlink("/", box.root / "toroot");
  std::filesystem::create_directory_symlink(box.Path("outer"), box.root / "toouter");
  std::filesystem::create_directory_symlink(box.Path("outer/win/System32"), box.root / "tosys");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"relative/path", std::nullopt},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"/..", std::nullopt},
      {box.Path("toroot"), std::nullopt},
      {box.Path("toroot/"), std::nullopt},
      {box.Path("outer/win/.."), std::nullopt},
      {windir, std::nullopt},
      {windir + "/", std::nullopt},
      {box.Path("toouter"), std::nullopt},
      {box.root.string(), std::nullopt},
      {box.Path("outer/win/System32"), box.Path("outer/win/System32/")},
      {box.Path("tosys"), box.Path("outer/win/System32/")},
      {box.Path("apps/missing/"), box.Path("apps/missing/")},
  };
  for (const auto& [folder, walkable] : cases)
    EXPECT_EQ(WalkableFolder(folder, windir), walkable) << folder;
  EXPECT_EQ(WalkableFolder(box.root.string(), ""), box.root.string() + "/")
      << "without a Windows folder only the root is refused";
  EXPECT_EQ(WalkableFolder("/", ""), std::nullopt);
}

// Hostile package records and logs. Whatever they say, nothing outside the
// package's own files goes; the package's records are still cleaned up.
TEST(PackageRemoval, HostileFoldersAndLogsDeleteNothingOutside) {
  struct Case {
    const char* what;
    std::string folder;  // relative to the sandbox unless absolute
    std::vector<std::string> logged;
    std::string extra;
    size_t reported = 0;  // lines about climbing paths
  };
  const std::vector<Case> cases = {
      {"empty folder", "", {"@outside/victim.txt,1"}, ""},
      {"relative folder", "apps/A", {"@outside/victim.txt,1"}, "@outside"},
      {"ancestor of the Windows folder", "@outer", {"@outside/victim.txt,1"}, "@outside"},
      {"link to an ancestor", "@toouter", {"@outside/victim.txt,1"}, "@outside"},
      {"the Windows folder", "@outer/win", {"@outside/victim.txt,1"}, "@outside"},
      {"relative logged paths",
       "@apps/A",
       {"outside/victim.txt,1", "../outside/victim.txt,1", "./outside/victim.txt,1"},
       "",
       1},
      {"folders and links logged",
       "@apps/A",
       {"@outside/emptydir,1", "@outside,1", "@apps/A/filelink,1", "@apps/A/dirlink/,1",
        "@apps/A/dirlink,1"},
       ""},
      {"hostile extra folders", "@apps/A", {}, "@outer"},
      {"extra folder is the Windows folder", "@apps/A", {}, "@outer/win/"},
      {"extra folder through a link", "@apps/A", {}, "@toouter"},
      {"relative extra folder", "@apps/A", {}, "outside"},
      {"climbing logged paths",
       "@apps/A",
       {"@apps/A/../../outside/victim.txt,1",
        "@apps/A/sub/../../../outside/emptydir/../victim.txt,2",
        "@apps/A/..\x1B/../../outside/victim.txt,3", "@apps/A/..\0/..\0/outside/victim.txt,4"s},
       "",
       3},
      {"a folder link on the way", "@apps/A", {"@apps/A/dirlink/victim.txt,1"}, ""},
      {"climbing extra folder", "@apps/A", {}, "@apps/A/../../outside", 1},
      {"extra folder behind a folder link", "@apps/A", {}, "@apps/A/dirlink/emptydir"},
      {"extra folder is a folder link", "@apps/A", {}, "@apps/A/dirlink/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    auto at = [&](const std::string& text) {
      return text.starts_with("@") ? box.Path(text.substr(1)) : text;
    };
    box.SetWindir("outer/win");
    const std::string victim = box.Make("outside/victim.txt");
    const std::string emptyDir = box.Folder("outside/emptydir");
    const std::vector<std::string> kept = {victim,
                                           emptyDir,
                                           box.Make("outer/keep.txt"),
                                           box.Folder("outer/emptydir"),
                                           box.Make("outer/win/keep.txt"),
                                           box.Folder("outer/win/emptydir")};
    box.Folder("apps/A");
    std::filesystem::create_symlink(victim, box.root / "apps/A/filelink");
    std::filesystem::create_directory_symlink(box.Path("outside"), box.root / "apps/A/dirlink");
    std::filesystem::create_directory_symlink(box.Path("outer"), box.root / "toouter");
    std::vector<std::string> logged;
    for (const std::string& line : c.logged) logged.push_back(at(line));
    // Every place the log could be read from holds it.
    for (const char* place : {"apps/A", "outer", "outer/win", ""})
      box.Log(box.Path(place), "DAQ", "A", logged, at(c.extra));
    const std::string folder = at(c.folder);
    box.Registry("[" + kPackages + "]\r\n" + Sandbox::Record("1", "A," + folder) +
                 UninstallEntry("DAQ A"));
    testing::internal::CaptureStderr();
    {
      WorkingFolder here(box.root.string());
      char windir[4096];
      Remove({{"A", folder, true}}, "A", std::string(windir, GetWindowsDirectoryA(windir, 4096)));
    }
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::ranges::count(report, '\n'), c.reported) << report;
    EXPECT_EQ(report.find('\x1B'), std::string::npos) << "control bytes are shown escaped";
    for (const std::string& path : kept) EXPECT_TRUE(Sandbox::Exists(path)) << path;
    EXPECT_TRUE(std::filesystem::exists(box.root / "outside/victim.txt"));
    EXPECT_TRUE(ReadPackageRows("DAQ").empty()) << "the record goes in every case";
    EXPECT_EQ(ArpValue("DAQ A", "DisplayName"), "<none>");
  }
}

// A is removed and its extra folder walked; B and C stay. B logs a file in
// a shared folder (by another spelling) and a link to another file there,
// and keeps an unlogged file and an empty folder of its own, and a folder
// with an unlogged file; C is listed through a link to its folder.
// Whatever folder A's log names, one of B's own among them, the walk
// leaves what B and C own, what B's link leads to, and the folders that
// hold them.
TEST(PackageRemoval, TheExtraFolderWalkKeepsWhatKeptPackagesOwn) {
  const struct {
    const char* extra;
    std::vector<std::string> gone;
  } cases[] = {
      {"apps", {"apps/A", "apps/loose.txt", "apps/empty", "apps/shared/other.dll"}},
      {"apps/B", {}},
      {"apps/B/sub", {}},
      {"apps/C", {}},
      {"apps/shared", {"apps/shared/other.dll"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    Sandbox box;
    const std::string a = box.Folder("apps/A"), b = box.Folder("apps/B"),
                      cFolder = box.Folder("apps/C");
    std::filesystem::create_directory_symlink(box.root / "apps", box.root / "links");
    const std::vector<std::string> kept = {box.Make("apps/shared/common.dll"),
                                           box.Make("apps/B/b.dll"),
                                           box.Make("apps/B/data.txt"),
                                           box.Folder("apps/B/empty"),
                                           box.Make("apps/B/sub/unlogged.dat"),
                                           box.Make("apps/shared/target.dll"),
                                           b + "/FileLog.ini",
                                           box.Make("apps/C/c.dat"),
                                           cFolder + "/FileLog.ini"};
    box.Make("apps/A/a.dll");
    box.Make("apps/loose.txt");
    box.Make("apps/shared/other.dll");
    box.Folder("apps/empty/deeper");
    box.Log(a, "DAQ", "A", {a + "/a.dll,1"}, box.Path(c.extra));
    std::filesystem::create_symlink(box.Path("apps/shared/target.dll"), box.root / "apps/B/tool.dll");
    box.Log(b, "DAQ", "B",
            {box.Path("links/./SHARED/Common.dll") + ",1", b + "/b.dll,2", b + "/tool.dll,3"});
    box.Log(cFolder, "DAQ", "C", {});
    box.Registry("[" + kPackages + "]\r\n" + Sandbox::Record("1", "A," + a) +
                 Sandbox::Record("2", "B," + b) + Sandbox::Record("3", "C," + box.Path("links/C")));

    Remove({{"A", a, true}, {"B", b, false}, {"C", box.Path("links/C"), false}}, "A",
           box.Folder("win"));

    for (const std::string& path : kept) EXPECT_TRUE(Sandbox::Exists(path)) << path;
    for (const std::string& path : c.gone) EXPECT_FALSE(Sandbox::Exists(box.Path(path))) << path;
    EXPECT_TRUE(Sandbox::Exists(box.Path("apps")));
  }
}

// With no Windows folder to check it against, the extra folder is not
// walked, and the report says so; the rest of the removal runs.
TEST(PackageRemoval, NoWindowsFolderLeavesTheExtraFolderWithAReport) {
  Sandbox box;
  const std::string a = box.Folder("apps/A"), own = box.Make("apps/A/a.dll");
  const std::vector<std::string> kept = {box.Make("home/notes.txt"), box.Folder("home/empty")};
  box.Log(a, "DAQ", "A", {own + ",1"}, box.Path("home"));
  box.Registry("[" + kPackages + "]\r\n" + Sandbox::Record("1", "A," + a));

  testing::internal::CaptureStderr();
  Remove({{"A", a, true}}, "A", "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "A: passed over the logged path \"" + box.Path("home") +
                "\": no Windows folder (KEL_WINDIR) to check it against.\n");

  for (const std::string& path : kept) EXPECT_TRUE(Sandbox::Exists(path)) << path;
  EXPECT_FALSE(Sandbox::Exists(own));
  EXPECT_FALSE(Sandbox::Exists(a)) << "the package folder's walk needs no Windows folder";
  EXPECT_TRUE(ReadPackageRows("DAQ").empty());
}

// A and C share a folder and so a log, and both are removed: the first
// removal deletes the log, and the second still deletes the files the log
// lists for it.
TEST(PackageRemoval, PackagesRemovedTogetherShareTheirLog) {
  Sandbox box;
  const std::string folder = box.Folder("apps/AC");
  const std::string a = box.Make("apps/AC/a.dll"), c = box.Make("apps/AC/c.dll");
  box.Log(folder, "DAQ", "A", {a + ",1"}, box.Path("extraA"));
  box.Log(folder, "DAQ", "C", {c + ",1"}, box.Path("extraC"));
  box.Make("extraA/x");
  box.Make("extraC/y");
  box.Registry("[" + kPackages + "]\r\n" + Sandbox::Record("1", "A," + folder) +
               Sandbox::Record("2", "C," + folder));

  const std::vector<TPackageRow> rows = {{"A", folder, true}, {"C", folder, true}};
  TRemovalRun run("DAQ", rows, box.Folder("win"));
  for (const TPackageRow& row : rows) run.Remove(row, [](size_t, size_t) {});
  run.Finish();

  for (const std::string& gone : {a, c, folder, box.Path("extraA"), box.Path("extraC")})
    EXPECT_FALSE(Sandbox::Exists(gone)) << gone;
  EXPECT_TRUE(ReadPackageRows("DAQ").empty());
}

// A run's registry deletions reach the file in one rewrite, when it
// finishes: until then the file is the one the run started from, so a run
// cut short leaves it whole, with all its records.
TEST(PackageRemoval, ARunsRecordsLeaveTheRegistryInOneRewrite) {
  Sandbox box;
  std::vector<TPackageRow> rows;
  std::string records = "[" + kPackages + "]\r\n";
  for (const char* name : {"A", "B", "C"}) {
    const std::string folder = box.Folder("apps/"s + name);
    box.Log(folder, "DAQ", name, {box.Make("apps/"s + name + "/f.dll") + ",1"});
    rows.push_back({name, folder, true});
    records += Sandbox::Record(name, name + ","s + folder);
  }
  box.Registry(records + UninstallEntry("DAQ A") + UninstallEntry("DAQ C"));
  auto inode = [&] {
    struct stat info {};
    return stat(box.Path("registry.reg").c_str(), &info) == 0 ? info.st_ino : 0;
  };
  const auto first = inode();
  {
    TRemovalRun cut("DAQ", rows, box.Folder("win"));
    cut.Remove(rows[0], [](size_t, size_t) {});
    EXPECT_EQ(inode(), first);
  }
  EXPECT_FALSE(Sandbox::Exists(box.Path("apps/A/f.dll")));
  EXPECT_EQ(ReadPackageRows("DAQ").size(), size_t{3}) << "a run cut short removes no record";

  TRemovalRun run("DAQ", rows, box.Folder("win"));
  for (const TPackageRow& row : rows) run.Remove(row, [](size_t, size_t) {});
  EXPECT_EQ(inode(), first);
  run.Finish();
  EXPECT_NE(inode(), first);
  EXPECT_TRUE(ReadPackageRows("DAQ").empty());
  EXPECT_EQ(ArpValue("DAQ A", "DisplayName"), "<none>");
  EXPECT_EQ(ArpValue("DAQ C", "ModifyPath"), "<none>");
  EXPECT_EQ(ArpValue("DAQ C", "Other"), "kept");
}

// The log and the tree may hold links, cycles included: links go as links.
TEST(PackageRemoval, LinksInTheTreeGoAsLinksAndCyclesEnd) {
  Sandbox box;
  const std::string a = box.Folder("apps/A");
  const std::string victimLog =
      box.Make("outside/victim.ini", "[START]\r\nDAQ File Log - A=" + box.Path("extra") + "\r\n");
  const std::string victim = box.Make("outside/inner/victim.txt");
  std::filesystem::create_symlink(victimLog, box.root / "apps/A/FileLog.ini");
  std::filesystem::create_directory_symlink(a, box.root / "apps/A/loop");
  box.Make("extra/own.txt");
  std::filesystem::create_directory_symlink(box.Path("extra"), box.root / "extra/cycle");
  std::filesystem::create_directory_symlink(box.Path("outside/inner"), box.root / "extra/out");
  box.Registry("[" + kPackages + "]\r\n" + Sandbox::Record("1", "A," + a));

  Remove({{"A", a, true}}, "A", box.Folder("win"));

  EXPECT_FALSE(Sandbox::Exists(a + "/FileLog.ini")) << "the log link goes";
  EXPECT_TRUE(Sandbox::Exists(victimLog)) << "what it led to stays";
  EXPECT_TRUE(Sandbox::Exists(a + "/loop")) << "RemoveDirTree deletes no files in the package";
  EXPECT_FALSE(Sandbox::Exists(box.Path("extra"))) << "the extra folder goes, its links as links";
  EXPECT_TRUE(Sandbox::Exists(victim));
}

}  // namespace
}  // namespace uninstall
