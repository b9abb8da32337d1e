// The registry's rewrite by the order of the calls that make it durable.
// This program interposes fsync and rename and records them, by the names
// of what they act on, while a test looks.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "temp_folder.h"
#include "win/registry.h"

namespace {

std::vector<std::string>* recording = nullptr;  // where the calls go while a test looks

template <class Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

std::string NameOf(int fd) {
  char name[4096];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name);
  return n < 0 ? "?" : std::string(name, static_cast<size_t>(n));
}

}  // namespace

// Exported, so the platform's calls reach them before the C library's.
#define EXPORTED extern "C" __attribute__((visibility("default")))

EXPORTED int fsync(int fd) {
  static const auto real = Real<int (*)(int)>("fsync");
  if (recording != nullptr) recording->push_back("fsync " + NameOf(fd));
  return real(fd);
}

EXPORTED int rename(const char* from, const char* to) noexcept {
  static const auto real = Real<int (*)(const char*, const char*)>("rename");
  if (recording != nullptr) recording->push_back(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace {

// A rewrite flushes the new file, renames it over the registry, then
// flushes the folder, so that the rename itself outlasts a crash: one
// rewrite for a value deleted alone, and one for several deleted together.
TEST(RewriteOrder, TheFolderIsFlushedAfterTheRename) {
  const kel_test::TempFolder dir("rewrite");
  const std::string file = (dir.Path() / "registry").string();
  setenv("KEL_REGISTRY", file.c_str(), 1);
  const std::pair<const char*, std::function<void(HKEY)>> cases[] = {
      {"one value", [](HKEY k) { EXPECT_EQ(RegDeleteValueW(k, u"a"), ERROR_SUCCESS); }},
      {"three values",
       [](HKEY k) {
         win::RegistryDeletions deletions;
         ASSERT_EQ(deletions.Begin(), ERROR_SUCCESS);
         for (const char16_t* name : {u"a", u"b", u"c"})
           EXPECT_EQ(deletions.DeleteValue(k, name), ERROR_SUCCESS);
         EXPECT_EQ(deletions.Commit(), ERROR_SUCCESS);
       }},
  };
  for (const auto& [what, remove] : cases) {
    SCOPED_TRACE(what);
    std::ofstream(file) << "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n"
                           "\"a\"=\"1\"\n\"b\"=\"2\"\n\"c\"=\"3\"\n\"d\"=\"4\"\n";
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    std::vector<std::string> calls;
    recording = &calls;
    remove(k);
    recording = nullptr;
    RegCloseKey(k);
    EXPECT_EQ(calls, (std::vector<std::string>{"fsync " + file + ".tmp",
                                               "rename " + file + ".tmp " + file,
                                               "fsync " + dir.Path().string()}));
  }
  unsetenv("KEL_REGISTRY");
}

}  // namespace
