/*
 * Tests the platform's file layer on a real temporary folder: the Windows folder taken from
 * KEL_WINDIR, searches that report links as reparse points, deletion that stops at links, a reader
 * and a writer that refuse anything but regular files, and SetupUninstallOEMInfA reached through
 * LoadLibraryA. The Files fixture gives each test its own TempFolder and clears KEL_WINDIR before
 * and after, so a setting never leaks between tests. Descriptor counts around the reader and
 * writer tables show that no path leaves one open.
 */
#include "win/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <iterator>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "temp_folder.h"
#include "wait_ended.h"
#include "win/infuninstall.h"
#include "win/module.h"

namespace fs = std::filesystem;

namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("KEL_WINDIR"); }
  void TearDown() override { unsetenv("KEL_WINDIR"); }
  // Writes text to root_/relative, making its parent folders first; the default leaves the file
  // one byte long.
  fs::path Make(const std::string& relative, const std::string& text = "x") {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }
  // Every entry of a folder as name and attributes, in search order.
  std::vector<std::pair<std::string, DWORD>> List(const fs::path& folder) {
    std::vector<std::pair<std::string, DWORD>> out;
    WIN32_FIND_DATAA data{};
    HANDLE search = FindFirstFileA((folder.string() + "/*").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return out;
    do out.emplace_back(data.cFileName, data.dwFileAttributes);
    while (FindNextFileA(search, &data));
    // The loop ends only when FindNextFileA fails, which must be ERROR_NO_MORE_FILES; a second
    // FindClose on the same handle must fail, so a search handle is freed once.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(search));
    EXPECT_FALSE(FindClose(search));
    return out;
  }

  // A socket bound at `path`, or -1.
  static int BoundSocket(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and a NUL; a longer temp path gives -1, which the callers'
    // ASSERT turns into a failure rather than a bind at a cut name.
    if (path.string().size() >= sizeof address.sun_path) return -1;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock >= 0 && bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(sock);
      return -1;
    }
    return sock;
  }

  kel_test::TempFolder folder_{"files"};
  const fs::path& root_ = folder_.Path();
};

TEST_F(Files, WindowsFolderComesOnlyFromAnAbsoluteNonRootSetting) {
  char buffer[MAX_PATH] = "untouched";
  // Unset and empty settings count as missing; a relative path, the root and a path that
  // normalizes to the root are bad. Every refusal leaves the buffer untouched.
  const std::pair<const char*, DWORD> refused[] = {
      {nullptr, ERROR_ENVVAR_NOT_FOUND}, {"", ERROR_ENVVAR_NOT_FOUND},
      {"win", ERROR_BAD_PATHNAME},       {"/", ERROR_BAD_PATHNAME},
      {"//", ERROR_BAD_PATHNAME},        {"/tmp/..", ERROR_BAD_PATHNAME},
  };
  for (auto [value, error] : refused) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    if (value == nullptr)
      unsetenv("KEL_WINDIR");
    else
      setenv("KEL_WINDIR", value, 1);
    SetLastError(0);
    EXPECT_EQ(GetWindowsDirectoryA(buffer, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), error);
    EXPECT_STREQ(buffer, "untouched");
  }
  // The setting is normalized: the ../ and the trailing slash go, giving /srv/sandbox/win, 16
  // characters, returned without its NUL.
  setenv("KEL_WINDIR", "/srv/a/../sandbox/win/", 1);
  EXPECT_EQ(GetWindowsDirectoryA(buffer, MAX_PATH), 16u);
  EXPECT_STREQ(buffer, "/srv/sandbox/win");
  char small[16] = "untouched";
  // A 16-byte buffer cannot hold those 16 characters plus NUL, so the call answers 17 and writes
  // nothing.
  EXPECT_EQ(GetWindowsDirectoryA(small, sizeof small), 17u) << "the size needed, NUL included";
  EXPECT_STREQ(small, "untouched");
}

TEST_F(Files, SearchListsEveryEntryWithLinksAsReparsePoints) {
  fs::path folder = root_ / "win";
  Make("win/b.SYS");
  Make("win/.hidden");
  fs::create_directories(folder / "Sub");
  Make("outside/target.txt");
  fs::create_directory_symlink(root_ / "outside", folder / "a-dirlink");
  fs::create_symlink(root_ / "outside/target.txt", folder / "C-filelink");
  fs::create_symlink(root_ / "missing", folder / "d-dangling");
  const DWORD link = FILE_ATTRIBUTE_REPARSE_POINT, dir = FILE_ATTRIBUTE_DIRECTORY;
  // Dot names are hidden; directory links are reparse points and folders, other links reparse
  // points only. The expected order ignores case, putting C-filelink between b.SYS and d-dangling.
  EXPECT_EQ(List(folder), (std::vector<std::pair<std::string, DWORD>>{
                              {".", dir | FILE_ATTRIBUTE_HIDDEN},
                              {"..", dir | FILE_ATTRIBUTE_HIDDEN},
                              {".hidden", FILE_ATTRIBUTE_HIDDEN},
                              {"a-dirlink", link | dir},
                              {"b.SYS", FILE_ATTRIBUTE_NORMAL},
                              {"C-filelink", link},
                              {"d-dangling", link},
                              {"Sub", dir},
                          }));
  EXPECT_EQ(GetFileAttributesA((folder / "a-dirlink").c_str()), link | dir);
  EXPECT_EQ(GetFileAttributesA((folder / "gone").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  WIN32_FIND_DATAA data{};
  // A pattern narrower than * is refused outright, though b.SYS would match it.
  EXPECT_EQ(FindFirstFileA((folder.string() + "/*.SYS").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(FindFirstFileA((root_.string() + "/missing/*").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(FindNextFileA(INVALID_HANDLE_VALUE, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Deleting through a link removes the link; what it leads to stays.
TEST_F(Files, DeletionNeverReachesThroughLinks) {
  fs::path target = Make("outside/keep.txt");
  Make("outside/folder/inner.txt");
  fs::path win = root_ / "win";
  fs::create_directories(win / "empty");
  fs::create_directories(win / "full");
  Make("win/full/x");
  Make("win/file.dll");
  fs::create_symlink(target, win / "filelink");
  fs::create_directory_symlink(root_ / "outside/folder", win / "dirlink");
  fs::create_directory_symlink(win / "empty", win / "emptylink");

  struct Case {
    const char* name;
    BOOL (*call)(LPCSTR);
    BOOL result;
    DWORD error;
    bool gone;
  } cases[] = {
      {"file.dll", DeleteFileA, TRUE, 0, true},
      {"filelink", DeleteFileA, TRUE, 0, true},
      {"dirlink", DeleteFileA, TRUE, 0, true},
      {"full", DeleteFileA, FALSE, ERROR_ACCESS_DENIED, false},
      {"missing", DeleteFileA, FALSE, ERROR_FILE_NOT_FOUND, true},
      {"emptylink", RemoveDirectoryA, FALSE, ERROR_DIRECTORY, false},
      {"full", RemoveDirectoryA, FALSE, ERROR_DIR_NOT_EMPTY, false},
      {"full/x", RemoveDirectoryA, FALSE, ERROR_DIRECTORY, false},
      {"empty/", RemoveDirectoryA, TRUE, 0, true},
  };
  // DeleteFileA removes a directory link as a link but refuses a real folder; RemoveDirectoryA
  // refuses a link to an empty folder with ERROR_DIRECTORY, as it does a file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = win / c.name;
    SetLastError(0);
    EXPECT_EQ(c.call(path.c_str()), c.result);
    EXPECT_EQ(GetLastError(), c.error);
    std::error_code ec;
    // symlink_status judges the link itself, so a removed link counts as gone even when its target
    // stays, and the error_code keeps a missing path from throwing.
    EXPECT_EQ(!fs::exists(fs::symlink_status(path, ec)), c.gone);
  }
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(root_ / "outside/folder/inner.txt"));
}

// The descriptors the process holds.
size_t OpenDescriptors() {
  // The iterator's own descriptor on /proc/self/fd is counted on each call, so it cancels out when
  // two counts are compared.
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// Only regular files are read, up to the caller's cap; whatever stands in
// for a file is refused as a missing file is, without blocking or reading,
// and no descriptor is left open on any path.
TEST_F(Files, TheGuardedReaderTakesRegularFilesUpToTheirCap) {
  Make("three", "abc");
  Make("empty", "");
  fs::create_symlink(root_ / "three", root_ / "link-to-three");
  fs::create_symlink("/dev/zero", root_ / "zero");
  fs::create_directories(root_ / "folder");
  ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0600), 0);
  const int sock = BoundSocket(root_ / "socket");
  ASSERT_GE(sock, 0);
  // Far more than could be read or held: only the cap may be read of it.
  Make("sparse", "");
  // The file grows to 2^40 bytes, all zero, without writing them: under cap 4 the whole read
  // refuses it and the head read gives four NULs.
  fs::resize_file(root_ / "sparse", uintmax_t{1} << 40);

  // The cap is inclusive: three bytes pass under cap 3, while under cap 2 the whole read is
  // refused with access denied and leaves nothing, and the head read gives ab.
  struct Case {
    const char* name;
    size_t cap;
    DWORD error;
    std::string whole;  // what the whole-file read gives
    std::string head;   // what the head read gives
  } cases[] = {
      {"three", 3, ERROR_SUCCESS, "abc", "abc"},
      {"three", 2, ERROR_ACCESS_DENIED, "", "ab"},
      {"three", 8, ERROR_SUCCESS, "abc", "abc"},
      {"empty", 0, ERROR_SUCCESS, "", ""},
      {"link-to-three", 3, ERROR_SUCCESS, "abc", "abc"},
      {"sparse", 4, ERROR_ACCESS_DENIED, "", std::string(4, '\0')},
      {"missing", 4, ERROR_FILE_NOT_FOUND, "", ""},
      {"missing/x", 4, ERROR_FILE_NOT_FOUND, "", ""},
      {"three/x", 4, ERROR_PATH_NOT_FOUND, "", ""},
      {"folder", 4, ERROR_FILE_NOT_FOUND, "", ""},
      {"fifo", 4, ERROR_FILE_NOT_FOUND, "", ""},
      {"zero", 4, ERROR_FILE_NOT_FOUND, "", ""},
      {"socket", 4, ERROR_FILE_NOT_FOUND, "", ""},
  };
  const size_t descriptors = OpenDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = (root_ / c.name).string();
    // Each read starts from a stale value, so a refusal is seen to empty the output rather than
    // leave it.
    std::string bytes = "stale";
    EXPECT_EQ(win::ReadRegularFile(name.c_str(), c.cap, bytes), c.error);
    EXPECT_EQ(bytes, c.whole);
    // Only the too-large refusal differs between the two readers: the head read takes the first
    // cap bytes instead; every other error is shared.
    const DWORD headError = c.error == ERROR_ACCESS_DENIED ? ERROR_SUCCESS : c.error;
    bytes = "stale";
    EXPECT_EQ(win::ReadRegularFileHead(name.c_str(), c.cap, bytes), headError);
    EXPECT_EQ(bytes, c.head);
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
  close(sock);
}

// What a regular file at `path` holds, or "(not a regular file)".
std::string Contents(const fs::path& path) {
  if (!fs::is_regular_file(path)) return "(not a regular file)";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The writer opens only a regular file, or a new one, without blocking; a
// link is written through to its target and stays a link; anything else is
// refused as a missing folder is, unopened and unwritten.
TEST_F(Files, TheWriterTakesRegularFilesOrNewOnesThroughTheirLinks) {
  Make("three", "abc");
  Make("target-abs", "old");
  Make("dir/target-rel", "old");
  fs::create_symlink(root_ / "target-abs", root_ / "abs-link");
  // Relative link targets resolve against the link's folder; chain reaches dir/target-rel through
  // rel-link, and dangling names a file the writer is to create.
  fs::create_symlink("dir/target-rel", root_ / "rel-link");
  fs::create_symlink("rel-link", root_ / "chain");
  fs::create_symlink("made-by-writing", root_ / "dangling");
  // loop-a and loop-b point at each other, so following them never ends in a file; the writer
  // answers ERROR_GEN_FAILURE.
  fs::create_symlink("loop-b", root_ / "loop-a");
  fs::create_symlink("loop-a", root_ / "loop-b");
  fs::create_symlink("/dev/null", root_ / "null-link");
  fs::create_directories(root_ / "folder");
  ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0600), 0);
  const int sock = BoundSocket(root_ / "socket");
  ASSERT_GE(sock, 0);

  struct Case {
    std::string name;
    DWORD error;
    const char* written;  // where the bytes land, relative to the folder
  } cases[] = {
      {"new", ERROR_SUCCESS, "new"},
      {"three", ERROR_SUCCESS, "three"},
      {"abs-link", ERROR_SUCCESS, "target-abs"},
      {"chain", ERROR_SUCCESS, "dir/target-rel"},
      {"dangling", ERROR_SUCCESS, "made-by-writing"},
      {"loop-a", ERROR_GEN_FAILURE, nullptr},
      {"folder", ERROR_FILE_NOT_FOUND, nullptr},
      {"fifo", ERROR_FILE_NOT_FOUND, nullptr},
      {"socket", ERROR_FILE_NOT_FOUND, nullptr},
      {"null-link", ERROR_FILE_NOT_FOUND, nullptr},
      {"/dev/null", ERROR_FILE_NOT_FOUND, nullptr},
      {"missing/x", ERROR_FILE_NOT_FOUND, nullptr},
      {"three/x", ERROR_PATH_NOT_FOUND, nullptr},
  };
  const size_t descriptors = OpenDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name.starts_with('/') ? c.name : (root_ / c.name).string();
    // A pipe still opened the blocking way would wait here for a reader: one
    // is brought after the deadline, so the test fails instead of hanging.
    auto create = std::async(std::launch::async, [&] {
      // Create then Append of new must leave exactly new, so an existing file such as three,
      // holding abc, is emptied first.
      win::OutputFile file;
      DWORD rc = file.Create(name.c_str());
      if (rc == ERROR_SUCCESS) rc = file.Append("new");
      return rc;
    });
    int reader = -1;
    // The reader opens with O_NONBLOCK so the test itself never waits on the pipe; whatever it
    // opens is closed right after.
    EXPECT_EQ(kel_test::WaitEnded(create,
                                  [&] { reader = open(name.c_str(), O_RDONLY | O_NONBLOCK); }),
              c.error);
    if (reader >= 0) close(reader);
    // Cases with a landing place check that it now holds new; refused cases write nowhere.
    if (c.written != nullptr) {
      EXPECT_EQ(Contents(root_ / c.written), "new");
    }
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
  // Writing through a link leaves the link in place, and a refused fifo or folder keeps its kind.
  EXPECT_TRUE(fs::is_symlink(root_ / "abs-link"));
  EXPECT_TRUE(fs::is_symlink(root_ / "chain"));
  EXPECT_TRUE(fs::is_symlink(root_ / "dangling"));
  EXPECT_EQ(fs::status(root_ / "fifo").type(), fs::file_type::fifo);
  EXPECT_EQ(fs::status(root_ / "folder").type(), fs::file_type::directory);
  close(sock);
}

class SetupApi : public Files {
 protected:
  // Files::SetUp runs first so KEL_WINDIR starts unset; the uninstall entry is found through the
  // platform's own LoadLibraryA and GetProcAddress.
  void SetUp() override {
    Files::SetUp();
    module_ = LoadLibraryA("SetupAPI.dll");
    ASSERT_NE(module_, nullptr);
    uninstall_ =
        reinterpret_cast<PSetupUninstallOEMInfA>(GetProcAddress(module_, "SetupUninstallOEMInfA"));
    ASSERT_NE(uninstall_, nullptr);
  }
  void TearDown() override {
    FreeLibrary(module_);
    Files::TearDown();
  }
  HMODULE module_ = nullptr;
  PSetupUninstallOEMInfA uninstall_ = nullptr;
};

TEST_F(SetupApi, RemovesAnInfAndItsPnfFromTheWindowsInfFolder) {
  setenv("KEL_WINDIR", (root_ / "win").c_str(), 1);
  // oem7.inf and its oem7.pnf go together, while oem8.inf beside them stays; a second call finds
  // no INF and fails with ERROR_FILE_NOT_FOUND.
  fs::path inf = Make("win/INF/oem7.inf"), pnf = Make("win/INF/oem7.pnf");
  fs::path other = Make("win/INF/oem8.inf");
  EXPECT_TRUE(uninstall_("oem7.inf", SUOI_FORCEDELETE, nullptr));
  EXPECT_FALSE(fs::exists(inf));
  EXPECT_FALSE(fs::exists(pnf));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(uninstall_("oem7.inf", SUOI_FORCEDELETE, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Whatever name a registry record hands it, nothing outside the Windows
// folder's INF folder goes.
TEST_F(SetupApi, ActsOnlyInsideTheWindowsInfFolder) {
  fs::path decoys[] = {Make("x.inf"), Make("win/x.inf"), Make("win/INF/sub/x.inf"),
                       Make("win/INF/x.txt"), Make("elsewhere/y.inf")};
  // Any name that is not a bare .inf name, with either slash or backslash, is refused as a
  // parameter; y.inf is well formed but absent from win/INF.
  const std::pair<const char*, DWORD> names[] = {
      {"../x.inf", ERROR_INVALID_PARAMETER},  {"../../x.inf", ERROR_INVALID_PARAMETER},
      {"sub/x.inf", ERROR_INVALID_PARAMETER}, {"x.txt", ERROR_INVALID_PARAMETER},
      {"", ERROR_INVALID_PARAMETER},          {"..", ERROR_INVALID_PARAMETER},
      {"..\\x.inf", ERROR_INVALID_PARAMETER}, {"y.inf", ERROR_FILE_NOT_FOUND},
  };
  setenv("KEL_WINDIR", (root_ / "win").c_str(), 1);
  for (auto [name, error] : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(uninstall_(name, SUOI_FORCEDELETE, nullptr));
    EXPECT_EQ(GetLastError(), error);
  }
  setenv("KEL_WINDIR", (root_ / "win2").c_str(), 1);
  fs::create_directories(root_ / "win2");
  // win2's INF folder is a link to the folder holding y.inf; it is refused with path not found
  // rather than followed.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "win2/INF");
  EXPECT_FALSE(uninstall_("y.inf", SUOI_FORCEDELETE, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND) << "an INF folder that is a link";
  unsetenv("KEL_WINDIR");
  EXPECT_FALSE(uninstall_("y.inf", SUOI_FORCEDELETE, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  setenv("KEL_WINDIR", (root_ / "win").c_str(), 1);
  // A flags value of 2 is refused with ERROR_INVALID_FLAGS, and a non-null reserved pointer with
  // ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(uninstall_("x.inf", 2, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  int reserved = 0;
  EXPECT_FALSE(uninstall_("x.inf", 0, &reserved));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  for (const fs::path& decoy : decoys) EXPECT_TRUE(fs::exists(decoy)) << decoy;
}

}  // namespace
