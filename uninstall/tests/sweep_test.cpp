#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "driversweep.h"
#include "folderwalk.h"
#include "sandbox.h"

namespace uninstall {
namespace {

using test::Sandbox;
using test::WorkingFolder;
namespace fs = std::filesystem;

std::string Utf16(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// A Windows folder with the family's files among others, in places the
// scan must skip, behind links it must not follow, and in a link cycle.
TEST(DriverSweep, ScanFindsCandidatesAndFilterSelectsTheFamilysFiles) {
  Sandbox box;
  const std::string win = box.Folder("win");
  const std::string outside = box.Make("outside/KELUSB.SYS");
  box.Make("win/System32/drivers/FTDIBUS.SYS");
  box.Make("win/System32/drivers/FTDIBUS.SYS.BAK");
  box.Make("win/System32/drivers/kelusb.sys");
  box.Make("win/System32/drivers/OTHER.SYS");
  box.Make("win/System32/notes.txt");
  box.Make("win/$NtUninstallKB1$/KELUSB.SYS");
  box.Make("win/{4D36E978}/KELUSB.SYS");
  box.Make("win/.cache/KELUSB.SYS");
  box.Make("win/.KELUSB.SYS");
  box.Make("win/Temp/DAQUNINSTALL.EXE");
  box.Make("win/Temp/daqdeinst.exe");
  box.Make("win/Temp/VELTRANEUNINSTALL.EXE");
  box.Make("win/INF/oem1.inf", "; KELUSB.INF\r\n");
  box.Make("win/INF/oem1.pnf");
  box.Make("win/INF/oem2.inf", "; other driver\r\n");
  fs::create_directory_symlink(box.Path("outside"), box.root / "win/linked");
  fs::create_directory_symlink(win, box.root / "win/System32/loop");
  fs::create_symlink(box.Path("outside/KELUSB.SYS"), box.root / "win/KELBUS.DLL");

  const std::vector<std::string> found = ScanDriverFiles(win, nullptr);
  EXPECT_EQ(found,
            (std::vector<std::string>{
                win + "/KELBUS.DLL", win + "/Temp/daqdeinst.exe", win + "/Temp/DAQUNINSTALL.EXE",
                win + "/Temp/VELTRANEUNINSTALL.EXE", win + "/System32/drivers/FTDIBUS.SYS",
                win + "/System32/drivers/kelusb.sys", win + "/System32/drivers/OTHER.SYS",
                win + "/INF/oem1.inf", win + "/INF/oem2.inf"}));

  EXPECT_EQ(FilterDriverFiles(found, nullptr, "Daq"),
            (std::vector<std::string>{
                win + "/INF/oem1.inf", win + "/INF/oem1.pnf", win + "/System32/drivers/kelusb.sys",
                win + "/System32/drivers/FTDIBUS.SYS", win + "/Temp/DAQUNINSTALL.EXE",
                win + "/Temp/daqdeinst.exe", win + "/KELBUS.DLL"}));
  EXPECT_TRUE(Sandbox::Exists(outside));
}

TEST(DriverSweep, TheInfHeadNamesTheFamilysInfsInOrder) {
  Sandbox box;
  const std::pair<std::string, bool> heads[] = {
      {Utf16("; KELWDG.INF -- watchdog"), true},
      {"KELUSB.INF at the very start", true},
      {"; 1KELPORT.INF", true},
      {"; XKELUSB.INF", false},
      {"; XKELUSB.INF then KELPORT.INF", false},  // the first name found decides
      {"; kelpci9x.inf", true},
      {std::string(75, ' ') + "KELUSB.INF", false},  // past the first 80 bytes
      {"; something else", false},
      {"", false},
  };
  std::vector<std::string> found, expected;
  int n = 0;
  for (const auto& [head, selected] : heads) {
    std::string inf = box.Make("win/inf" + std::to_string(++n) + ".INF", head);
    found.insert(found.begin(), inf);
    if (selected) expected.push_back(inf);
  }
  EXPECT_EQ(FilterDriverFiles(found, nullptr, "DAQ"), expected);
  EXPECT_EQ(ReadInfHead(box.Make("ten.inf", "0123456789")), "0123456789");
  EXPECT_EQ(ReadInfHead(box.Make("long.inf", std::string(200, 'x'))).size(), 80u);

  // An INF that cannot be opened ends the filtering; so does one that is no
  // regular file, which is not opened at all, so a pipe waits on nothing.
  ASSERT_EQ(mkfifo(box.Path("win/pipe.inf").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", box.root / "win/device.inf");
  fs::create_symlink(box.Path("missing"), box.root / "win/dangling.inf");
  for (const char* name : {"win/pipe.inf", "win/device.inf", "win/dangling.inf"}) {
    try {
      FilterDriverFiles({box.Path(name)}, nullptr, "DAQ");
      ADD_FAILURE() << name << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Cannot open file \"" + box.Path(name) + "\"."),
                std::string::npos)
          << e.what();
    }
  }
}

const std::string kInfKey = "HKEY_LOCAL_MACHINE\\Software\\DAQ\\INF";

TEST(DriverSweep, UninstallsEachRecordAndDeletesEachFolderOnce) {
  Sandbox box;
  box.SetWindir("win");
  for (const char* inf : {"oem1", "oem2", "oem3"}) {
    box.Make(std::string("win/INF/") + inf + ".inf");
    box.Make(std::string("win/INF/") + inf + ".pnf");
  }
  const std::string kept = box.Make("win/INF/oem9.inf");
  box.Make("drv/one/a.sys");
  box.Make("drv/one/.hidden.sys");
  box.Make("drv/one/sub/b.sys");
  box.Make("drv/two/c.sys");
  box.Registry("[" + kInfKey + "]\r\n" + Sandbox::Record(box.Path("drv/one/a.sys"), "oem1.inf") +
               Sandbox::Record(box.Path("drv/two/c.sys"), "oem3.inf") +
               Sandbox::Record(box.Path("drv/one/b.sys"), "oem2.inf") +
               "\"Count\"=dword:00000003\r\n");

  UninstallOemInfs(nullptr, "DAQ", box.Path("win"));

  for (const char* gone : {"win/INF/oem1.inf", "win/INF/oem1.pnf", "win/INF/oem2.inf",
                           "win/INF/oem3.pnf", "drv/one", "drv/two"})
    EXPECT_FALSE(Sandbox::Exists(box.Path(gone))) << gone;
  EXPECT_TRUE(Sandbox::Exists(kept));
  EXPECT_TRUE(Sandbox::Exists(box.Path("drv")));
  EXPECT_EQ(TRegistryKey(kInfKey.substr(19)).ValueNames(), std::vector<std::string>{"Count"})
      << "every text record goes; a value that is not text is no record";
}

// One record at a time whose folder the records pass must not walk (one in
// the Windows folder or with a hidden folder on its way among them), or
// whose walk must pass over a hidden folder; the Windows folder is
// "outer/win". Its
// uninstall call and the record's deletion still run, and nothing outside
// the record's own folder goes.
TEST(DriverSweep, HostileInfRecordsDeleteNothingOutside) {
  const struct {
    const char* what;
    std::string record;  // relative to the sandbox with "@"
    std::vector<std::string> gone;
  } cases[] = {
      {"a home folder", "@home/u/driver.sys", {"home/u/driver.sys", "home/u/notes.txt"}},
      {"a hidden folder", "@home/u/.ssh/x.sys", {}},
      {"a hidden folder on the way", "@home/u/.config/app/x.sys", {}},
      {"a Windows subfolder", "@outer/win/System32/drivers/kelusb.sys", {}},
      {"climbing", "@outer/win/../../outside/sub/x.sys", {}},
      {"climbing inside", "@outer/win/drivers/../drivers/x.sys", {}},
      {"a folder link on the way", "@lnk/sub/x.sys", {}},
      {"a folder link", "@outer/win/drv/x.sys", {}},
      {"the root", "/x.sys", {}},
      {"the Windows folder", "@outer/win/x.sys", {}},
      {"an ancestor of the Windows folder", "@outer/x.sys", {}},
      {"relative", "outside/sub/x.sys", {}},
      {"no folder", "x.sys", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.SetWindir("outer/win");
    const std::vector<std::string> kept = {
        box.Make("outer/keep.txt"),          box.Make("outer/win/keep.txt"),
        box.Make("outer/win/drivers/x.sys"), box.Make("outside/sub/x.sys"),
        box.Make("outside/keep.txt"),        box.Make("home/u/.ssh/id_rsa"),
        box.Make("home/u/.ssh/x.sys"),       box.Make("x.sys"),
        box.Make("home/u/.config/app/x.sys"), box.Make("home/u/.config/app/settings"),
        box.Make("outer/win/System32/drivers/kelusb.sys"),
        box.Make("outer/win/System32/drivers/other.sys")};
    box.Make("home/u/driver.sys");
    box.Make("home/u/notes.txt");
    fs::create_directory_symlink(box.Path("outside"), box.root / "lnk");
    fs::create_directory_symlink(box.Path("outside/sub"), box.root / "outer/win/drv");
    const std::string oem = box.Make("outer/win/INF/oem4.inf");
    const std::string record = c.record.starts_with("@") ? box.Path(c.record.substr(1)) : c.record;
    box.Registry("[" + kInfKey + "]\r\n" + Sandbox::Record(record, "oem4.inf"));
    {
      WorkingFolder here(box.root.string());
      UninstallOemInfs(nullptr, "DAQ", box.Path("outer/win"));
    }
    for (const std::string& path : kept) EXPECT_TRUE(Sandbox::Exists(path)) << path;
    for (const std::string& path : c.gone) EXPECT_FALSE(Sandbox::Exists(box.Path(path))) << path;
    EXPECT_FALSE(Sandbox::Exists(oem)) << "the uninstall call ran";
    EXPECT_TRUE(TRegistryKey(kInfKey.substr(19)).ValueNames().empty());
  }
}

// INF names that lead out of the INF folder: the stand-in for SetupAPI
// takes none of them.
TEST(DriverSweep, InfNamesOutsideTheInfFolderAreNotDeleted) {
  Sandbox box;
  box.SetWindir("outer/win");
  const std::vector<std::string> kept = {box.Make("outer/victim.inf"), box.Make("victim.inf")};
  box.Registry("[" + kInfKey + "]\r\n" + Sandbox::Record("a.sys", "../../victim.inf") +
               Sandbox::Record("b.sys", "../victim.inf") +
               Sandbox::Record("c.sys", "/" + box.Path("victim.inf")) +
               Sandbox::Record("d.sys", ".."));
  {
    WorkingFolder here(box.root.string());
    UninstallOemInfs(nullptr, "DAQ", box.Path("outer/win"));
  }
  for (const std::string& path : kept) EXPECT_TRUE(Sandbox::Exists(path)) << path;
  EXPECT_TRUE(TRegistryKey(kInfKey.substr(19)).ValueNames().empty());
}

// KEL_WINDIR through a link: the Windows folder is resolved once, at the
// start, and both passes work in the folder it leads to, as the window's
// sweep runs them. A record names a Windows subfolder through the link and
// directly: neither is walked.
TEST(DriverSweep, AWindowsFolderReachedThroughALinkIsResolvedAtTheStart) {
  Sandbox box;
  const std::string win = box.Folder("real/win");
  fs::create_directory_symlink(box.Path("real"), box.root / "lnk");
  setenv("KEL_WINDIR", box.Path("lnk/win").c_str(), 1);
  const std::vector<std::string> gone = {box.Make("real/win/System32/drivers/KELUSB.SYS"),
                                         box.Make("real/win/INF/oem4.inf", "; KELUSB.INF\r\n"),
                                         box.Make("real/win/Temp/DAQUNINSTALL.EXE")};
  const std::vector<std::string> kept = {box.Make("real/win/System32/drivers/OTHER.SYS"),
                                         box.Make("real/win/notepad.exe")};
  box.Registry("[" + kInfKey + "]\r\n" +
               Sandbox::Record(box.Path("lnk/win/System32/drivers/KELUSB.SYS"), "oem9.inf") +
               Sandbox::Record(win + "/System32/drivers/KELUSB.SYS", "oem8.inf"));

  const std::string windir = GetWindowsDir();
  EXPECT_EQ(windir, win);
  UninstallOemInfs(nullptr, "DAQ", windir);
  for (const std::string& file :
       FilterDriverFiles(ScanDriverFiles(windir, nullptr), nullptr, "DAQ"))
    EXPECT_TRUE(DeleteLoggedFile(file)) << file;

  for (const std::string& path : gone) EXPECT_FALSE(Sandbox::Exists(path)) << path;
  for (const std::string& path : kept) EXPECT_TRUE(Sandbox::Exists(path)) << path;
  EXPECT_TRUE(TRegistryKey(kInfKey.substr(19)).ValueNames().empty());
}

// A Windows folder that leads to no folder is refused with a message that
// names KEL_WINDIR, before anything could be taken from it.
TEST(DriverSweep, AWindowsFolderThatIsNoFolderIsRefused) {
  Sandbox box;
  box.Make("file");
  fs::create_symlink(box.Path("nowhere"), box.root / "dangling");
  fs::create_directory_symlink("/", box.root / "root");
  for (const char* windir : {"nowhere", "dangling", "file", "root", "root/"}) {
    SCOPED_TRACE(windir);
    setenv("KEL_WINDIR", box.Path(windir).c_str(), 1);
    try {
      ADD_FAILURE() << GetWindowsDir();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("(KEL_WINDIR)"), std::string::npos) << e.what();
    }
  }
}

// A Windows folder mounted in a record's folder, and a folder outside with
// one of the family's drivers mounted in the Windows folder: neither pass
// enters a mount point, and both name what they left. Needs a mount
// namespace of the test's own.
TEST(DriverSweep, NeitherPassLeavesTheMountItStartedOn) {
  if (const std::string why = test::PrivateMounts(); !why.empty())
    GTEST_SKIP() << "no bind mounts here: " << why;
  Sandbox box;
  box.SetWindir("win");
  const std::string windir = box.Path("win");
  const std::vector<std::string> kept = {
      box.Make("outside/KELUSB.SYS"), box.Make("outside/keep.txt"), box.Make("win/notepad.exe"),
      box.Make("win/INF/oem9.inf"), box.Make("win/System32/drivers/OTHER.SYS")};
  const std::vector<std::string> gone = {box.Make("win/System32/drivers/KELUSB.SYS"),
                                         box.Make("drv/one/a.sys")};
  box.Registry("[" + kInfKey + "]\r\n" + Sandbox::Record(box.Path("drv/one/a.sys"), "oem4.inf"));
  test::BindMount windows(windir, box.Folder("drv/one/winmnt"));
  test::BindMount outside(box.Path("outside"), box.Folder("win/mnt"));

  testing::internal::CaptureStderr();
  UninstallOemInfs(nullptr, "DAQ", windir);
  for (const std::string& file :
       FilterDriverFiles(ScanDriverFiles(windir, nullptr), nullptr, "DAQ"))
    DeleteLoggedFile(file);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Driver sweep: left \"" + box.Path("drv/one/winmnt/") +
                "\": a mount point, which no walk enters.\n"
                "Driver sweep: left \"" +
                box.Path("win/mnt/") + "\": a mount point, which no walk enters.\n");

  for (const std::string& path : kept) EXPECT_TRUE(Sandbox::Exists(path)) << path;
  for (const std::string& path : gone) EXPECT_FALSE(Sandbox::Exists(path)) << path;
  EXPECT_TRUE(Sandbox::Exists(box.Path("drv/one/winmnt")));
}

TEST(DriverSweep, NoWindowsFolderIsAClearError) {
  unsetenv("KEL_WINDIR");
  try {
    GetWindowsDir();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("KEL_WINDIR"), std::string::npos) << e.what();
  }
  Sandbox box;
  const std::string windir =
      box.Folder(std::string(200, 'w') + "/" + std::string(100, 'w'));  // over MAX_PATH
  setenv("KEL_WINDIR", windir.c_str(), 1);
  EXPECT_EQ(GetWindowsDir(), windir);
}

}  // namespace
}  // namespace uninstall
