// The uninstaller as its user runs it: the program in a process of its own
// on the offscreen platform, set up only through KEL_REGISTRY and
// KEL_WINDIR, removing one package picked with "/REM=". A run that is not
// a sweep ends on its completion message, which waits for a click: the test
// waits until the removal's last registry change has landed, checks what is
// left on disk and in the registry file, and then ends the process.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"
#include "wait_for.h"

extern char** environ;

namespace uninstall {
namespace {

using test::Sandbox;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

const std::string kPackages = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Installed Packages";
const std::string kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// The Add/Remove Programs values of a package; ModifyPath is the last one
// a removal deletes.
std::string UninstallEntry(const std::string& name) {
  return "[HKEY_LOCAL_MACHINE\\" + kUninstall + "Veltrane " + name + "]\r\n" +
         Sandbox::Record("DisplayName", name) + Sandbox::Record("UninstallString", "x") +
         Sandbox::Record("ModifyPath", "y");
}

// The program, started with "/REM=<name>"; what it writes goes to a file of
// the sandbox. Ended and reaped when the run goes out of scope.
class ProgramRun {
 public:
  ProgramRun(const Sandbox& box, const std::string& name)
      : output_(box.Path("output.txt")), process_(spawn(output_, name)) {}

  bool Started() const { return process_.Started(); }
  // The most memory the process has held so far, in KiB.
  long PeakKiB() const {
    std::ifstream status("/proc/" + std::to_string(process_.Pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
  }
  std::string Output() const {
    std::ostringstream text;
    text << std::ifstream(output_).rdbuf();
    return text.str();
  }

 private:
  static pid_t spawn(const std::string& output, const std::string& name) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    std::string program = UNINSTALL_PROGRAM, rem = "/REM=" + name;
    char* argv[] = {program.data(), rem.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &files, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    return pid;
  }

  std::string output_;
  test::ChildProcess process_;
};

// Every file under the sandbox but the program's output, with its bytes.
std::vector<std::string> FilesUnder(const Sandbox& box) {
  std::vector<std::string> files;
  for (auto& entry : fs::recursive_directory_iterator(box.root)) {
    if (entry.path().filename() == "output.txt") continue;
    std::ostringstream bytes;
    if (entry.is_regular_file()) bytes << std::ifstream(entry.path()).rdbuf();
    files.push_back(entry.path().string() + ": " + bytes.str());
  }
  std::ranges::sort(files);
  return files;
}

// Waits until the package's removal has run to its end.
bool RemovalEnded(const std::string& name) {
  return kel_test::WaitFor(
      [&] { return !Sandbox::Value(kUninstall + "Veltrane " + name, "ModifyPath"); },
      std::chrono::seconds(60));
}

// Package A's log names a path that climbs out with "..", a file behind a
// folder link, a file link, and an extra folder holding hidden folders.
// Package K stays. Only A's own files go, links as links; the climbing path
// is reported.
TEST(ProgramRun, HostileLogDeletesOnlyThePackagesOwnFiles) {
  Sandbox box;
  box.SetWindir("win");
  const std::string a = box.Folder("apps/A"), k = box.Folder("apps/K");
  const std::string own = box.Make("apps/A/own.dll"), kept = box.Make("apps/K/k.dll");
  const std::string victim = box.Make("outside/victim.txt");
  const std::string behindLink = box.Make("outside/linked.txt");
  const std::string linkTarget = box.Make("outside/target.txt");
  fs::create_directory_symlink(box.Path("outside"), box.root / "apps/A/dirlink");
  fs::create_symlink(linkTarget, box.root / "apps/A/filelink");
  const std::string climbing = a + "/../../outside/victim.txt";
  const std::vector<std::string> homeGone = {box.Make("home/notes.txt"),
                                             box.Make("home/sub/data.txt")};
  const std::vector<std::string> homeKept = {box.Make("home/.ssh/id_rsa"),
                                             box.Make("home/sub/.config/settings"),
                                             box.Make("home/.cache/deep/file")};
  box.Log(a, "Veltrane", "A",
          {own + ",1", climbing + ",2", a + "/dirlink/linked.txt,3", a + "/filelink,4"},
          box.Path("home"));
  box.Log(k, "Veltrane", "K", {kept + ",1"});
  box.Registry("[" + kPackages + "]\r\n" + Sandbox::Record("1", "A," + a) +
               Sandbox::Record("2", "K," + k) + UninstallEntry("A") + UninstallEntry("K"));

  ProgramRun run(box, "A");
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(RemovalEnded("A")) << run.Output();

  for (const std::string& gone : {own, a + "/filelink", a + "/FileLog.ini"})
    EXPECT_FALSE(Sandbox::Exists(gone)) << gone;
  for (const std::string& path : homeGone) EXPECT_FALSE(Sandbox::Exists(path)) << path;
  for (const std::string& path : {victim, behindLink, linkTarget, kept, k + "/FileLog.ini"})
    EXPECT_TRUE(Sandbox::Exists(path)) << path;
  for (const std::string& path : homeKept) EXPECT_TRUE(Sandbox::Exists(path)) << path;
  EXPECT_EQ(TRegistryKey(kPackages.substr(19)).ValueNames(), std::vector<std::string>{"2"});
  EXPECT_EQ(Sandbox::Value(kUninstall + "Veltrane K", "ModifyPath"), "y");
  const std::string output = run.Output();
  EXPECT_THAT(output, HasSubstr("A: passed over the logged path \"" + climbing +
                                "\": it climbs out with \"..\".\n"));
  EXPECT_EQ(output.find("passed over"), output.rfind("passed over")) << output;
}

// A log that is a FIFO (whose open would wait for a writer) or a link to
// /dev/zero (which never ends) reads as a missing log, whether it is the
// removed package's or a kept package's: the removal runs to its end in
// bounded memory. A missing log of the removed package leaves only the log
// itself to delete; a kept package with a missing log shares no files.
TEST(ProgramRun, ALogThatIsNoFileReadsAsAMissingLog) {
  enum class Hostile { Fifo, Zero };
  const struct {
    const char* what;
    Hostile kind;
    bool removedPackagesLog;
  } cases[] = {
      {"removed package's log is a FIFO", Hostile::Fifo, true},
      {"removed package's log leads to /dev/zero", Hostile::Zero, true},
      {"kept package's log is a FIFO", Hostile::Fifo, false},
      {"kept package's log leads to /dev/zero", Hostile::Zero, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.SetWindir("win");
    const std::string a = box.Folder("apps/A"), k = box.Folder("apps/K");
    const std::string own = box.Make("apps/A/own.dll"), shared = box.Make("apps/K/shared.dll");
    const std::string hostile = (c.removedPackagesLog ? a : k) + "/FileLog.ini";
    if (c.removedPackagesLog)
      box.Log(k, "Veltrane", "K", {shared + ",1"});
    else
      box.Log(a, "Veltrane", "A", {own + ",1", shared + ",2"});
    if (c.kind == Hostile::Fifo)
      ASSERT_EQ(mkfifo(hostile.c_str(), 0600), 0);
    else
      fs::create_symlink("/dev/zero", hostile);
    box.Registry("[" + kPackages + "]\r\n" + Sandbox::Record("1", "A," + a) +
                 Sandbox::Record("2", "K," + k) + UninstallEntry("A") + UninstallEntry("K"));

    ProgramRun run(box, "A");
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(RemovalEnded("A")) << run.Output();
    EXPECT_LT(run.PeakKiB(), 1024 * 1024) << "KiB";

    EXPECT_EQ(TRegistryKey(kPackages.substr(19)).ValueNames(), std::vector<std::string>{"2"});
    if (c.removedPackagesLog) {
      EXPECT_FALSE(Sandbox::Exists(hostile)) << "the log goes, as a link when it is one";
      EXPECT_TRUE(Sandbox::Exists(own)) << "no log, no files";
      EXPECT_TRUE(Sandbox::Exists(shared));
    } else {
      EXPECT_TRUE(Sandbox::Exists(hostile));
      EXPECT_FALSE(Sandbox::Exists(own));
      EXPECT_FALSE(Sandbox::Exists(shared)) << "a kept package without a log shares nothing";
    }
  }
}

// Without KEL_WINDIR the extra folder has no Windows folder to be checked
// against: it stays, and the output says why. A's log ends its lines with
// CR alone and K's mixes CR and LF: both are read as any log is.
TEST(ProgramRun, WithoutAWindowsFolderTheExtraFolderStaysAndIsReported) {
  Sandbox box;
  const std::string a = box.Folder("apps/A"), k = box.Folder("apps/K");
  const std::string own = box.Make("apps/A/own.dll"), shared = box.Make("apps/shared.dll");
  const std::string home = box.Folder("home"), notes = box.Make("home/notes.txt");
  box.Make("apps/A/FileLog.ini", "[START]\rVeltrane File Log - A=" + home +
                                     "\r[Veltrane File Log - A]\rF1=" + own + ",1\rF2=" + shared +
                                     ",2\r");
  box.Make("apps/K/FileLog.ini",
           "[Veltrane File Log - K]\rF1=" + k + "/k.dll,1\n\rF2=" + shared + ",2\r\n");
  box.Registry("[" + kPackages + "]\r\n" + Sandbox::Record("1", "A," + a) +
               Sandbox::Record("2", "K," + k) + UninstallEntry("A") + UninstallEntry("K"));

  ProgramRun run(box, "A");
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(RemovalEnded("A")) << run.Output();

  EXPECT_FALSE(Sandbox::Exists(own));
  EXPECT_FALSE(Sandbox::Exists(a));
  EXPECT_TRUE(Sandbox::Exists(shared)) << "K logs it too";
  EXPECT_TRUE(Sandbox::Exists(notes));
  EXPECT_THAT(run.Output(), HasSubstr("A: passed over the logged path \"" + home +
                                      "\": no Windows folder (KEL_WINDIR) to check it against.\n"));
}

// A folder outside mounted inside the extra folder: the walk does not
// enter it, so what it holds stays, and the output names it. Needs a mount
// namespace of the test's own, which the program inherits.
TEST(ProgramRun, AMountPointInTheExtraFolderIsLeftAndNamed) {
  if (const std::string why = test::PrivateMounts(); !why.empty())
    GTEST_SKIP() << "no bind mounts here: " << why;
  Sandbox box;
  box.SetWindir("win");
  const std::string a = box.Folder("apps/A"), own = box.Make("apps/A/own.dll");
  const std::string home = box.Folder("home"), notes = box.Make("home/notes.txt");
  const std::vector<std::string> outside = {box.Make("outside/one.txt"),
                                            box.Make("outside/two/three.txt")};
  const std::string k = box.Folder("apps/K");
  box.Log(a, "Veltrane", "A", {own + ",1"}, home);
  box.Log(k, "Veltrane", "K", {});
  box.Registry("[" + kPackages + "]\r\n" + Sandbox::Record("1", "A," + a) +
               Sandbox::Record("2", "K," + k) + UninstallEntry("A"));
  test::BindMount mounted(box.Path("outside"), box.Folder("home/sub/mnt"));

  ProgramRun run(box, "A");
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(RemovalEnded("A")) << run.Output();

  for (const std::string& gone : {own, notes, a}) EXPECT_FALSE(Sandbox::Exists(gone)) << gone;
  for (const std::string& path : outside) EXPECT_TRUE(Sandbox::Exists(path)) << path;
  EXPECT_TRUE(Sandbox::Exists(box.Path("home/sub/mnt")));
  EXPECT_THAT(run.Output(), HasSubstr("A: left \"" + home + "/sub/mnt/\": a mount point, which no "
                                      "walk enters.\n"));
  EXPECT_EQ(TRegistryKey(kPackages.substr(19)).ValueNames(), std::vector<std::string>{"2"});
}

// A registry file the run cannot write stops it before it deletes
// anything, and the program says so, naming the file: here the lock file's
// name holds a pipe or a folder, so its lock cannot be taken. Package K
// stays, so the run asks no question.
TEST(ProgramRun, ARegistryThatCannotBeWrittenStopsTheRunBeforeItDeletesAnything) {
  const std::pair<const char*, std::function<void(const std::string&)>> cases[] = {
      {"a pipe", [](const std::string& lock) { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }},
      {"a folder", [](const std::string& lock) { fs::create_directory(lock); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    Sandbox box;
    box.SetWindir("win");
    const std::string a = box.Folder("apps/A"), own = box.Make("apps/A/own.dll");
    box.Make("home/notes.txt");
    box.Log(a, "Veltrane", "A", {own + ",1"}, box.Path("home"));
    box.Registry("[" + kPackages + "]\r\n" + Sandbox::Record("1", "A," + a) +
                 Sandbox::Record("2", "K," + box.Folder("apps/K")) + UninstallEntry("A"));
    make(box.Path("registry.reg.lock"));
    const std::vector<std::string> before = FilesUnder(box);

    ProgramRun run(box, "A");
    ASSERT_TRUE(run.Started());
    const std::string message = "The registry file \"" + box.Path("registry.reg") +
                                "\" cannot be written (error 167: its lock cannot be taken). "
                                "Nothing was removed.\n";
    EXPECT_TRUE(kel_test::WaitFor(
        [&] { return run.Output().find(message) != std::string::npos || !Sandbox::Exists(own); },
        std::chrono::seconds(60)));
    EXPECT_THAT(run.Output(), HasSubstr(message));
    EXPECT_EQ(FilesUnder(box), before) << "nothing deleted, the registry file as it was";
  }
}

}  // namespace
}  // namespace uninstall
