// The registry's kept parse against a clock the test sets. This program
// interposes clock_gettime: while a test holds the wall clock, the time of
// day the platform reads is the test's, so a read falls where the test puts
// it beside the file's modification time, however slowly the test runs.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <optional>
#include <string>

#include "temp_folder.h"
#include "win/registry.h"

namespace {

std::optional<timespec> wallClock;  // the time of day while a test holds it

}  // namespace

// Exported, so the C++ library's clock reaches it before the C library's.
extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock,
                                                                    timespec* now) noexcept {
  static const auto real =
      reinterpret_cast<int (*)(clockid_t, timespec*)>(dlsym(RTLD_NEXT, "clock_gettime"));
  if (clock == CLOCK_REALTIME && wallClock) {
    *now = *wallClock;
    return 0;
  }
  return real(clock, now);
}

namespace {

// The text of K\v, or the status when it cannot be read.
std::u16string ValueText() {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return u"?";
  char16_t data[16] = {};
  DWORD size = sizeof data;
  const LONG rc = RegQueryValueExW(k, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? std::u16string(data) : u"?";
}

// A file read a few milliseconds after its modification time may change
// again within the same tick of a coarse file clock, in place and to the
// same size, and keep its stamp: it is read again at the next call, not
// kept, however many of the file's own nanoseconds lie between.
TEST(RegistryClock, AFileReadWithinATickOfItsChangeIsReadAgain) {
  const kel_test::TempFolder dir("clock");
  const std::string file = (dir.Path() / "registry").string();
  setenv("KEL_REGISTRY", file.c_str(), 1);
  const std::string head = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n";
  const timespec changed{1'600'000'000, 100'000'000};
  const timespec times[2] = {{0, UTIME_OMIT}, changed};
  std::ofstream(file) << head << "\"v\"=\"aaaa\"\n";
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  wallClock = timespec{changed.tv_sec, changed.tv_nsec + 10'000'000};
  EXPECT_EQ(ValueText(), u"aaaa");
  {
    std::fstream same(file, std::ios::in | std::ios::out | std::ios::binary);
    same.seekp(static_cast<std::streamoff>(head.size() + 5));
    same << "bbbb";
  }
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(ValueText(), u"bbbb");
  wallClock.reset();
  unsetenv("KEL_REGISTRY");
}

}  // namespace
