#include "win/registry.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "win/text.h"

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::filesystem::temp_directory_path() / ("registry_" + std::to_string(getpid()));
    setenv("KEL_REGISTRY", file_.c_str(), 1);
  }
  void TearDown() override {
    for (const char* beside : {"", ".lock", ".tmp", ".d"})
      std::filesystem::remove_all(file_.string() + beside);
  }
  void Write(const std::string& text) { std::ofstream(file_) << text; }
  // A folder beside the file, emptied, that holds the registry "registry"
  // with `text`, which KEL_REGISTRY names.
  std::filesystem::path FreshFolder(const std::string& text) {
    const std::filesystem::path dir = file_.string() + ".d";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    std::ofstream(dir / "registry") << text;
    setenv("KEL_REGISTRY", (dir / "registry").c_str(), 1);
    return dir;
  }

  // The text of a value, or the status when it cannot be read as text.
  std::variant<std::u16string, LONG> Text(const char16_t* key, const char16_t* name) {
    HKEY k = nullptr;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &k);
    if (status != ERROR_SUCCESS) return status;
    DWORD type = 0, size = 0;
    status = RegQueryValueExW(k, name, nullptr, &type, nullptr, &size);
    std::u16string text(size / 2, u'\0');
    if (status == ERROR_SUCCESS)
      status =
          RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
    RegCloseKey(k);
    if (status != ERROR_SUCCESS) return status;
    if (type != REG_SZ) return LONG{-1};
    return text.substr(0, text.find(u'\0'));
  }

  std::filesystem::path file_;
};

TEST_F(Registry, ReadsTextAndDwordValuesWithoutRegardToCase) {
  Write(
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Maker\\Cardlist]\r\n"
      "\"0E50\"=\"A \\\"quoted\\\" C:\\\\path\"\r\n"
      "\"Count\"=dword:0000000a\r\n"
      "\"Wide\"=\"Z\xC3\xBCrich \xF0\x9F\x98\x80\"\r\n");
  EXPECT_EQ(std::get<std::u16string>(Text(u"software\\maker\\CARDLIST", u"0e50")),
            u"A \"quoted\" C:\\path");
  EXPECT_EQ(std::get<std::u16string>(Text(u"Software\\Maker\\Cardlist", u"Wide")),
            u"Z\u00FCrich \U0001F600");
  EXPECT_EQ(std::get<LONG>(Text(u"Software\\Maker\\Cardlist", u"Count")), -1);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Maker\\Cardlist", 0, KEY_QUERY_VALUE, &k),
            ERROR_SUCCESS);
  DWORD type = 0, value = 0, size = 2;
  EXPECT_EQ(RegQueryValueExW(k, u"Count", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(RegQueryValueExW(k, u"Count", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(value, 10u);
  RegCloseKey(k);
}

TEST_F(Registry, MissingFileKeysAndValuesAreNotFound) {
  EXPECT_EQ(std::get<LONG>(Text(u"Software\\Maker", u"x")), ERROR_FILE_NOT_FOUND);
  Write("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Maker\\Sub]\n");
  EXPECT_EQ(std::get<LONG>(Text(u"Software\\Maker", u"x")), ERROR_FILE_NOT_FOUND)
      << "a parent key exists, without values";
  EXPECT_EQ(std::get<LONG>(Text(u"Software\\Mak", u"x")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(std::get<LONG>(Text(u"Software\\Other", u"x")), ERROR_FILE_NOT_FOUND);
}

// Every value of a key in enumeration order, as name=data for texts and
// name#number for dwords.
std::vector<std::string> Enumerate(const char16_t* keyName) {
  std::vector<std::string> out;
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
    return out;
  for (DWORD i = 0;; ++i) {
    char16_t name[64];
    DWORD nameSize = 64, type = 0, size = 0;
    BYTE data[256];
    size = sizeof data;
    LONG status = RegEnumValueW(k, i, name, &nameSize, nullptr, &type, data, &size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) {
      out.push_back("status " + std::to_string(status));
      break;
    }
    std::string entry = win::Utf16ToUtf8(std::u16string(name, nameSize));
    if (type == REG_SZ)
      entry += "=" + win::Utf16ToUtf8(reinterpret_cast<const char16_t*>(data));
    else
      entry += "#" + std::to_string(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24);
    out.push_back(entry);
  }
  RegCloseKey(k);
  return out;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A line is taken only when it is whole; anything else under a key is passed
// over, and it does not hide or replace a good line of the same name.
TEST_F(Registry, MalformedValueLinesArePassedOver) {
  const char* malformed[] = {
      "\"v\"=dword:-0000001", "\"v\"=dword: 1",        "\"v\"=dword: 0000001",
      "\"v\"=dword:1",        "\"v\"=dword:000000001", "\"v\"=dword:0000000g",
      "\"v\"=dword:0x000001", "\"v\"=\"text\" tail",   "\"v\"=\"unterminated",
      "\"v\"=hex:01,02",      "\"v\" = \"spaced\"",    "v=\"unquoted name\"",
  };
  for (const char* line : malformed) {
    SCOPED_TRACE(line);
    Write(std::string("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n") + line +
          "\n\"good\"=dword:0000002A\n");
    EXPECT_EQ(std::get<LONG>(Text(u"K", u"v")), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Enumerate(u"K"), std::vector<std::string>{"good#42"});
    Write(std::string("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n"
                      "\"v\"=\"kept\"\n") +
          line + "\n");
    EXPECT_EQ(std::get<std::u16string>(Text(u"K", u"v")), u"kept");
  }
}

// A name with a NUL in it could never be given back to a read or a deletion:
// its line is no value, and a rewrite keeps it as it was.
TEST_F(Registry, ANameWithANulInItIsNoValue) {
  using namespace std::string_literals;
  const std::string head = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n";
  const std::string nul = "\"a\0b\"=\"nul\"\n"s;
  Write(head + nul + "\"c\"=dword:00000007\n");
  EXPECT_EQ(Enumerate(u"K"), std::vector<std::string>{"c#7"});
  EXPECT_EQ(std::get<LONG>(Text(u"K", u"a")), ERROR_FILE_NOT_FOUND);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(k, u"a"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(k, u"c"), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(ReadFile(file_), head + nul);
}

TEST_F(Registry, EnumeratesValuesInFileOrderWithTheirOwnNames) {
  Write(
      "Windows Registry Editor Version 5.00\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Maker\\Installed Packages]\r\n"
      "\"Zeta\"=\"z,/opt/z\"\r\n"
      "\"alpha\"=\"a,/opt/a\"\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n"
      "\"x\"=\"y\"\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Maker\\Installed Packages]\r\n"
      "\"ZETA\"=\"z2,/opt/z\"\r\n"
      "\"Count\"=dword:00000003\r\n");
  EXPECT_EQ(Enumerate(u"software\\maker\\installed packages"),
            (std::vector<std::string>{"Zeta=z2,/opt/z", "alpha=a,/opt/a", "Count#3"}));

  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Maker\\Installed Packages", 0,
                          KEY_QUERY_VALUE, &k),
            ERROR_SUCCESS);
  char16_t name[8];
  DWORD nameSize = 4;  // "Zeta" needs 5 with its NUL
  EXPECT_EQ(RegEnumValueW(k, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  nameSize = 5;
  DWORD size = 2;
  BYTE data[2];
  EXPECT_EQ(RegEnumValueW(k, 0, name, &nameSize, nullptr, nullptr, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 20u) << "the size the data needs";
  nameSize = 5;
  EXPECT_EQ(RegEnumValueW(k, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(nameSize, 4u);
  EXPECT_EQ(RegEnumValueW(k, 3, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  RegCloseKey(k);
}

TEST_F(Registry, DeletingAValueRewritesOnlyItsLines) {
  const std::string before =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Maker\\INF]\r\n"
      "\"/opt/drv/a.sys\"=\"oem1.inf\"\r\n"
      "\"Bin\"=hex:01,02,\\\r\n"
      "  03,04\r\n"
      "\"Keep\"=dword:-0000001\r\n"
      "; a comment\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Maker\\Other]\r\n"
      "\"/OPT/DRV/A.SYS\"=\"same name, other key\"\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Maker\\INF]\r\n"
      "\"/OPT/drv/A.sys\"=\"second copy\"\r\n"
      "\"b\"=\"oem2.inf\"";
  Write(before);
  std::filesystem::permissions(file_, std::filesystem::perms(0640));
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Maker\\INF", 0, KEY_ALL_ACCESS, &k),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(k, u"/opt/drv/A.SYS"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(k, u"/opt/drv/A.SYS"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(k, u"Keep"), ERROR_FILE_NOT_FOUND) << "a malformed line is no value";
  EXPECT_EQ(RegDeleteValueW(k, u"b"), ERROR_SUCCESS) << "the last line, without a line end";
  RegCloseKey(k);

  std::string after = before;
  for (const char* gone : {"\"/opt/drv/a.sys\"=\"oem1.inf\"\r\n",
                           "\"/OPT/drv/A.sys\"=\"second copy\"\r\n", "\"b\"=\"oem2.inf\""})
    after.erase(after.find(gone), std::strlen(gone));
  EXPECT_EQ(ReadFile(file_), after);
  EXPECT_EQ(std::filesystem::status(file_).permissions(), std::filesystem::perms(0640));
  std::vector<std::string> beside;
  for (auto& entry : std::filesystem::directory_iterator(file_.parent_path()))
    if (entry.path().filename().string().starts_with(file_.filename().string()))
      beside.push_back(entry.path().filename().string());
  std::ranges::sort(beside);
  EXPECT_EQ(beside, (std::vector<std::string>{file_.filename().string(),
                                              file_.filename().string() + ".lock"}))
      << "no temporary file is left beside the registry, only its lock file";
}

TEST_F(Registry, KeysKeepTheAccessTheyWereOpenedWith) {
  Write("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"x\"\n");
  HKEY query = nullptr, set = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, KEY_QUERY_VALUE, &query), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, KEY_SET_VALUE, &set), ERROR_SUCCESS);
  DWORD size = 0, nameSize = 4;
  char16_t name[4];
  EXPECT_EQ(RegDeleteValueW(query, u"v"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegQueryValueExW(set, u"v", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegEnumValueW(set, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(std::get<std::u16string>(Text(u"K", u"v")), u"x");
  EXPECT_EQ(RegDeleteValueW(set, u"v"), ERROR_SUCCESS);
  EXPECT_EQ(std::get<LONG>(Text(u"K", u"v")), ERROR_FILE_NOT_FOUND);
  RegCloseKey(query);
  RegCloseKey(set);
  EXPECT_EQ(RegCloseKey(set), ERROR_INVALID_HANDLE);
}

// Whatever a listing hands out reads and deletes its value, names that are
// not valid UTF-8 included, also after the caller took the name to UTF-8
// and back. Names that convert alike are one value, as they would be in a
// registry of UTF-16 names.
TEST_F(Registry, EveryListedNameReadsAndDeletesItsValue) {
  Write(
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_LOCAL_MACHINE\\K]\n"
      "\"\xFF\xFE pkg\"=\"first\"\n"
      "\"Caf\xC3\xA9\"=\"valid\"\n"
      "\"\xFE\xFF pkg\"=\"second\"\n"
      "\"lone \xC3\"=\"cut\"\n"
      "; kept\n");
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    char16_t name[64];
    DWORD nameSize = 64;
    if (RegEnumValueW(k, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    names.emplace_back(name, nameSize);
  }
  EXPECT_EQ(names,
            (std::vector<std::u16string>{u"\uFFFD\uFFFD pkg", u"Caf\u00E9", u"lone \uFFFD"}));
  const std::u16string data[] = {u"second", u"valid", u"cut"};
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    const std::u16string viaUtf8 = win::Utf8ToUtf16(win::Utf16ToUtf8(names[i]));
    EXPECT_EQ(std::get<std::u16string>(Text(u"K", names[i].c_str())), data[i]);
    EXPECT_EQ(std::get<std::u16string>(Text(u"K", viaUtf8.c_str())), data[i]);
    EXPECT_EQ(RegDeleteValueW(k, viaUtf8.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(std::get<LONG>(Text(u"K", names[i].c_str())), ERROR_FILE_NOT_FOUND);
  }
  RegCloseKey(k);
  EXPECT_EQ(ReadFile(file_),
            "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n; kept\n");
}

// What `run` gives when the user `uid`:`gid` runs it: in a child process
// that becomes that user when the test runs as root, so that file
// permissions bind it; in this process otherwise. Nothing when the child
// could not become that user.
std::vector<LONG> AsUser(uid_t uid, gid_t gid, const std::function<std::vector<LONG>()>& run) {
  if (geteuid() != 0) return run();
  int answer[2];
  if (pipe(answer) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(answer[0]);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
    const std::vector<LONG> result = run();
    const auto size = static_cast<ssize_t>(result.size() * sizeof(LONG));
    _exit(write(answer[1], result.data(), result.size() * sizeof(LONG)) == size ? 0 : 1);
  }
  close(answer[1]);
  std::vector<LONG> result;
  for (LONG status = 0; read(answer[0], &status, sizeof status) == sizeof status;)
    result.push_back(status);
  close(answer[0]);
  waitpid(child, nullptr, 0);
  return result;
}

// A link at `link` to the file "outside" in `folder`, which holds "kept".
void LinkToKeptFile(const std::filesystem::path& folder, const std::filesystem::path& link) {
  std::ofstream(folder / "outside") << "kept";
  std::filesystem::create_symlink(folder / "outside", link);
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// The names in `folder`, sorted.
std::vector<std::string> NamesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// A registry file that stands at its name but cannot be read as one (one
// its reader may not read, a pipe, a device, a folder, one larger than any
// registry) fails every call with ERROR_ACCESS_DENIED, a key opened before
// included: no reader takes it for an empty registry. Nothing is read from
// it, no call waits on it, and nothing is written over it.
TEST_F(Registry, AFileThatCannotBeReadIsAnErrorToEveryReader) {
  namespace fs = std::filesystem;
  const std::string good =
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"x\"\n";
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"not readable by its reader",
       [&](const fs::path& path) {
         std::ofstream(path) << good << "\"w\"=\"y\"\n";
         fs::permissions(path, fs::perms::none);
       }},
      {"a pipe", [](const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }},
      {"a link to a device", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
      {"a folder", [](const fs::path& path) { fs::create_directory(path); }},
      {"past the cap",
       [&](const fs::path& path) {
         std::ofstream(path) << good;
         fs::resize_file(path, uintmax_t{1} << 40);
       }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    const fs::path path = FreshFolder(good) / "registry";
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    fs::remove(path);
    make(path);
    const fs::file_type type = fs::symlink_status(path).type();
    const std::vector<LONG> statuses = AsUser(kNobody, kNogroup, [&]() -> std::vector<LONG> {
      HKEY again = nullptr;
      const LONG open = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, KEY_QUERY_VALUE, &again);
      if (again != nullptr) RegCloseKey(again);
      char16_t name[8];
      DWORD size = 0, nameSize = 8;
      return {open, RegQueryValueExW(k, u"v", nullptr, nullptr, nullptr, &size),
              RegEnumValueW(k, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              RegDeleteValueW(k, u"v")};
    });
    EXPECT_EQ(statuses, std::vector<LONG>(4, ERROR_ACCESS_DENIED))
        << "open, query, enumerate, delete";
    RegCloseKey(k);
    EXPECT_EQ(fs::symlink_status(path).type(), type);
    if (type == fs::file_type::regular) {
      EXPECT_NE(fs::file_size(path), uintmax_t{0}) << "nothing written over it";
    }
  }
}

// A rewrite keeps the file's owner, group and mode, so it changes nobody's
// access to the registry; a writer who cannot give the new file the same
// owner and group leaves the file as it was.
TEST_F(Registry, ARewriteChangesNobodysAccessToTheFile) {
  namespace fs = std::filesystem;
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the registry file to another user";
  const fs::path dir = FreshFolder(
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"a\"=\"1\"\n\"b\"=\"2\"\n");
  fs::permissions(dir, fs::perms::all);  // anybody may write here, without a sticky bit
  const fs::path path = dir / "registry";
  auto owner = [&] {
    struct stat info {};
    stat(path.c_str(), &info);
    return std::tuple(info.st_uid, info.st_gid, info.st_mode & 07777);
  };
  ASSERT_EQ(chown(path.c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(k, u"a"), ERROR_SUCCESS);
  EXPECT_EQ(owner(), std::tuple(kNobody, kNogroup, 0640u));

  ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  const std::string before = ReadFile(path);
  EXPECT_EQ(AsUser(kNobody, kNogroup, [&]() -> std::vector<LONG> {
              return {RegDeleteValueW(k, u"b")};
            }),
            std::vector<LONG>{ERROR_ACCESS_DENIED});
  RegCloseKey(k);
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(owner(), std::tuple(uid_t{0}, gid_t{0}, 0666u));
  EXPECT_EQ(NamesIn(dir), (std::vector<std::string>{"registry", "registry.lock"}));
}

// The lock file is never reached through a link, and only a regular file
// is locked: anything else at its name fails a deletion with
// ERROR_LOCK_FAILED, a code of its own, and leaves the registry, the lock's
// name and what it leads to as they were.
TEST_F(Registry, ALockThatCannotBeTakenFailsWithItsOwnCode) {
  namespace fs = std::filesystem;
  const std::string text =
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"x\"\n";
  const std::pair<const char*, std::function<void(const fs::path&, const fs::path&)>> cases[] = {
      {"a pipe", [](auto&, auto& lock) { ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0); }},
      {"a folder", [](auto&, auto& lock) { fs::create_directory(lock); }},
      {"a link to nothing yet",
       [](auto& dir, auto& lock) { fs::create_symlink(dir / "made-here", lock); }},
      {"a link to a file", LinkToKeptFile},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    const fs::path dir = FreshFolder(text), path = dir / "registry", lock = dir / "registry.lock";
    make(dir, lock);
    const std::vector<std::string> names = NamesIn(dir);
    const fs::file_type type = fs::symlink_status(lock).type();
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(k, u"v"), ERROR_LOCK_FAILED);
    RegCloseKey(k);
    win::RegistryDeletions deletions;
    EXPECT_EQ(deletions.Begin(), ERROR_LOCK_FAILED);
    EXPECT_EQ(ReadFile(path), text);
    EXPECT_EQ(NamesIn(dir), names) << "nothing made, nothing left";
    EXPECT_EQ(fs::symlink_status(lock).type(), type);
    if (fs::exists(dir / "outside")) {
      EXPECT_EQ(ReadFile(dir / "outside"), "kept");
    }
  }
}

// The temporary file of a rewrite has a fixed name beside the registry and
// is written only under the lock: one that a writer killed meanwhile left
// is the next writer's to replace, and a link put at its name is replaced,
// never written through.
TEST_F(Registry, TheNextWriterReplacesATemporaryFileLeftBehind) {
  namespace fs = std::filesystem;
  const std::string head = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n";
  // A writer killed between the making of its temporary file and its rename.
  auto killedWriter = [&] {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      win::RegistryDeletions deletions;
      char go = deletions.Begin() == ERROR_SUCCESS ? 'r' : 'f';
      if (write(ready[1], &go, 1) == 1) pause();
      _exit(1);
    }
    close(ready[1]);
    char go = 0;
    EXPECT_EQ(read(ready[0], &go, 1), 1);
    EXPECT_EQ(go, 'r');
    close(ready[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  };
  const std::pair<const char*, std::function<void(const fs::path&, const fs::path&)>> cases[] = {
      {"a writer was killed", [&](auto&, auto&) { killedWriter(); }},
      {"a link stands at its name", LinkToKeptFile},
  };
  for (const auto& [what, leave] : cases) {
    SCOPED_TRACE(what);
    const fs::path dir = FreshFolder(head + "\"a\"=\"1\"\n\"b\"=\"2\"\n");
    const fs::path path = dir / "registry", temp = dir / "registry.tmp";
    leave(dir, temp);
    ASSERT_TRUE(fs::exists(fs::symlink_status(temp)));
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(k, u"a"), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(ReadFile(path), head + "\"b\"=\"2\"\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    if (fs::exists(dir / "outside")) {
      EXPECT_EQ(ReadFile(dir / "outside"), "kept");
    }
  }
}

// Deletions gathered under the lock reach the file in one rewrite, at
// Commit: until then queries see the values and the file stays as it was;
// a value is deleted once; deletions dropped without a Commit change
// nothing and leave no file behind.
TEST_F(Registry, DeletionsGatheredReachTheFileAtCommit) {
  const std::string text =
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_LOCAL_MACHINE\\K]\n\"a\"=\"1\"\n\"b\"=\"2\"\n\"c\"=\"3\"\n"
      "[HKEY_LOCAL_MACHINE\\L]\n\"a\"=\"4\"\n\"d\"=\"5\"\n";
  Write(text);
  HKEY k = nullptr, l = nullptr, query = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"L", 0, KEY_ALL_ACCESS, &l), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, KEY_QUERY_VALUE, &query), ERROR_SUCCESS);
  {
    win::RegistryDeletions dropped;
    ASSERT_EQ(dropped.Begin(), ERROR_SUCCESS);
    EXPECT_EQ(dropped.DeleteValue(k, u"a"), ERROR_SUCCESS);
  }
  EXPECT_EQ(ReadFile(file_), text);
  const std::string name = file_.filename().string();
  std::vector<std::string> beside;
  for (const std::string& entry : NamesIn(file_.parent_path()))
    if (entry.starts_with(name)) beside.push_back(entry);
  EXPECT_EQ(beside, (std::vector<std::string>{name, name + ".lock"}));

  win::RegistryDeletions deletions;
  EXPECT_EQ(deletions.DeleteValue(k, u"a"), ERROR_INVALID_HANDLE) << "before Begin";
  ASSERT_EQ(deletions.Begin(), ERROR_SUCCESS);
  EXPECT_EQ(deletions.DeleteValue(k, u"A"), ERROR_SUCCESS);
  EXPECT_EQ(deletions.DeleteValue(k, u"a"), ERROR_FILE_NOT_FOUND) << "deleted already";
  EXPECT_EQ(deletions.DeleteValue(k, u"zz"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(deletions.DeleteValue(query, u"b"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(deletions.DeleteValue(l, u"d"), ERROR_SUCCESS);
  EXPECT_EQ(deletions.DeleteValue(k, u"c"), ERROR_SUCCESS);
  EXPECT_EQ(std::get<std::u16string>(Text(u"K", u"a")), u"1");
  EXPECT_EQ(ReadFile(file_), text);
  EXPECT_EQ(deletions.Commit(), ERROR_SUCCESS);
  EXPECT_EQ(deletions.Commit(), ERROR_INVALID_HANDLE) << "after Commit";
  RegCloseKey(k);
  RegCloseKey(l);
  RegCloseKey(query);
  EXPECT_EQ(ReadFile(file_),
            "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"b\"=\"2\"\n"
            "[HKEY_LOCAL_MACHINE\\L]\n\"a\"=\"4\"\n");
  EXPECT_EQ(Enumerate(u"K"), std::vector<std::string>{"b=2"});
  EXPECT_EQ(Enumerate(u"L"), std::vector<std::string>{"a=4"});
}

// A file rewritten in place to the same size is read again: one whose time
// differs from the time kept only in its nanoseconds, and one that keeps
// the very same time but was read too close to it for its time to tell (a
// tick of a coarse clock can hold two changes). Here that time lies ahead
// of the clock, which makes it as close as a test can without racing it.
TEST_F(Registry, AFileRewrittenInPlaceAtTheSameSizeIsReadAgain) {
  const time_t later = time(nullptr) + 3600;
  const struct {
    const char* what;
    timespec first, second;
  } cases[] = {
      {"an old time, one nanosecond on", {1'600'000'000, 123'456'789}, {1'600'000'000, 123'456'790}},
      {"the same time, not yet passed", {later, 5}, {later, 5}},
  };
  const std::string head = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n";
  auto setTime = [&](timespec when) {
    const timespec times[2] = {{0, UTIME_OMIT}, when};
    ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write(head + "\"v\"=\"aaaa\"\n");
    setTime(c.first);
    EXPECT_EQ(std::get<std::u16string>(Text(u"K", u"v")), u"aaaa");
    {
      std::fstream same(file_, std::ios::in | std::ios::out | std::ios::binary);
      same.seekp(static_cast<std::streamoff>(head.size() + 5));
      same << "bbbb";
    }
    setTime(c.second);
    EXPECT_EQ(std::get<std::u16string>(Text(u"K", u"v")), u"bbbb");
  }
}

// A key is found by its whole name: a name that only begins like a key's is
// no key, and a key below another makes its parent exist, whatever keys
// that begin like the parent sort between them.
TEST_F(Registry, KeysAreFoundByTheirWholeName) {
  Write(
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Maker\\Cardlist]\n"
      "\"a\"=\"1\"\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Maker\\Pkg 2]\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Maker\\Pkg-x]\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Maker\\Pkg\\Sub]\n");
  const std::pair<const char16_t*, LONG> cases[] = {
      {u"Software\\Maker\\Card", ERROR_FILE_NOT_FOUND},
      {u"Software\\Mak", ERROR_FILE_NOT_FOUND},
      {u"Software\\Maker\\Cardlistx", ERROR_FILE_NOT_FOUND},
      {u"Software\\Maker\\Pkg\\Su", ERROR_FILE_NOT_FOUND},
      {u"Software\\Maker\\Cardlist", ERROR_SUCCESS},
      {u"software\\maker\\cardlist\\", ERROR_SUCCESS},
      {u"Software\\Maker", ERROR_SUCCESS},
      {u"Software\\Maker\\Pkg 2", ERROR_SUCCESS},
      {u"Software\\Maker\\Pkg", ERROR_SUCCESS},
      {u"Software\\Maker\\PKG\\sub", ERROR_SUCCESS},
  };
  for (auto [name, status] : cases) {
    SCOPED_TRACE(win::Utf16ToUtf8(name));
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, name, 0, KEY_QUERY_VALUE, &k), status);
    EXPECT_EQ(k != nullptr, status == ERROR_SUCCESS);
    if (k != nullptr) RegCloseKey(k);
  }
}

// A registry file that is a link, even through several, stays one: a
// deletion replaces the file the links lead to, and takes its lock beside
// that file.
TEST_F(Registry, ARegistryThatIsALinkIsWrittenThroughToItsTarget) {
  const std::filesystem::path dir = file_.string() + ".d";
  std::filesystem::create_directories(dir / "real");
  const std::filesystem::path target = dir / "real/machine.reg";
  std::ofstream(target) << "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n"
                           "\"gone\"=\"x\"\n\"kept\"=\"y\"\n";
  std::filesystem::permissions(target, std::filesystem::perms(0640));
  std::filesystem::create_symlink("real/machine.reg", dir / "hop");
  std::filesystem::create_symlink(dir / "hop", dir / "registry");
  setenv("KEL_REGISTRY", (dir / "registry").c_str(), 1);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(k, u"gone"), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "registry"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "hop"));
  EXPECT_EQ(ReadFile(target),
            "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"kept\"=\"y\"\n");
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0640));
  std::vector<std::string> files;
  for (auto& entry : std::filesystem::recursive_directory_iterator(dir))
    files.push_back(entry.path().lexically_relative(dir).string());
  std::ranges::sort(files);
  EXPECT_EQ(files, (std::vector<std::string>{"hop", "real", "real/machine.reg",
                                             "real/machine.reg.lock", "registry"}));
  std::filesystem::remove_all(dir);
}

// Deletions from two processes at once, each of its own values, over many
// rounds: every deletion stays done, and what neither deleted stays.
TEST_F(Registry, TwoProcessesDeletingAtOnceLoseNothing) {
  constexpr int kRounds = 3, kEach = 40;
  auto name = [](char who, int i) {
    return std::u16string(1, char16_t(who)) + win::Utf8ToUtf16(std::to_string(i));
  };
  auto deleteAll = [&](char who) {
    HKEY k = nullptr;
    int failed = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, KEY_SET_VALUE, &k) != ERROR_SUCCESS;
    for (int i = 0; i < kEach && failed == 0; ++i)
      failed += RegDeleteValueW(k, name(who, i).c_str()) != ERROR_SUCCESS;
    RegCloseKey(k);
    return failed;
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::string text = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n";
    for (int i = 0; i < kEach; ++i)
      text += "\"p" + std::to_string(i) + "\"=\"1\"\n\"c" + std::to_string(i) + "\"=\"2\"\n";
    Write(text + "\"keep\"=dword:00000007\n");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char start = 0;
      close(go[1]);
      _exit(read(go[0], &start, 1) == 1 ? deleteAll('c') : 99);
    }
    close(go[0]);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    EXPECT_EQ(deleteAll('p'), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Enumerate(u"K"), std::vector<std::string>{"keep#7"});
  }
}

// Threads reading while another deletes values in order see each value
// whole, as one deletion or another left the registry: its own name with
// its own data, and a listing (a call for each index, each deletion moving
// the later values up) in file order.
TEST_F(Registry, ReadersBesideADeletionSeeWholeStates) {
  constexpr int kValues = 60;
  std::string text = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n";
  for (int i = 0; i < kValues; ++i)
    text += "\"v" + std::to_string(i) + "\"=\"data " + std::to_string(i) + "\"\n";
  Write(text);
  std::atomic<bool> done{false};
  auto reader = [&] {
    int bad = 0;
    while (!done) {
      int last = -1;
      for (const std::string& entry : Enumerate(u"K")) {
        const int n = std::atoi(entry.c_str() + 1);
        bad += entry != "v" + std::to_string(n) + "=data " + std::to_string(n) || n <= last;
        last = n;
      }
    }
    return bad;
  };
  std::vector<std::future<int>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(std::async(std::launch::async, reader));
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
  for (int i = 0; i < kValues; ++i)
    EXPECT_EQ(RegDeleteValueW(k, win::Utf8ToUtf16("v" + std::to_string(i)).c_str()),
              ERROR_SUCCESS);
  RegCloseKey(k);
  done = true;
  for (auto& r : readers) EXPECT_EQ(r.get(), 0);
  EXPECT_TRUE(Enumerate(u"K").empty());
}

TEST(Text, Utf8AndUtf16RoundTripAndReplaceInvalidInput) {
  EXPECT_EQ(win::Utf8ToUtf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(win::Utf16ToUtf8(u"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(win::Utf8ToUtf16("\xC3"), u"\uFFFD");
  EXPECT_EQ(win::Utf8ToUtf16("\xC0\xAF"), u"\uFFFD") << "overlong";
  EXPECT_EQ(win::Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}

}  // namespace
