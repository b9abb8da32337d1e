// The guarded reader with something else put at the name, or the file
// grown, the moment it has looked at the file. This program interposes the
// stat calls: the change runs as the reader's first look returns, so the
// race goes the same way on every run.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "win/files.h"

namespace {

std::function<void()> afterLook;  // run once, as the next look returns

int Looked(int rc) {
  if (auto run = std::exchange(afterLook, nullptr)) run();
  return rc;
}

template <class Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Exported, so the platform's calls reach them before the C library's.
#define EXPORTED extern "C" __attribute__((visibility("default")))

EXPORTED int stat64(const char* __restrict name, struct stat64* __restrict info) noexcept {
  static const auto real = Real<int (*)(const char*, struct stat64*)>("stat64");
  return Looked(real(name, info));
}

EXPORTED int fstat64(int fd, struct stat64* info) noexcept {
  static const auto real = Real<int (*)(int, struct stat64*)>("fstat64");
  return Looked(real(fd, info));
}

namespace {

namespace fs = std::filesystem;

// The names of the folder's entries opened since the last call.
std::vector<std::string> Opened(int watch) {
  std::vector<std::string> names;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      if (event->len > 0) names.emplace_back(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return names;
}

// A pipe put in the file's place is never opened: that could release a
// writer waiting on it, as opening a device could act on it. What is read
// is the file that was looked at.
TEST(ReaderSwap, WhatIsPutAtTheNameAfterTheLookIsNeverOpened) {
  std::string pattern = (fs::temp_directory_path() / "swap_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern, file = dir / "list.txt";
  std::ofstream(file) << "abc";
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_OPEN), 0);
  afterLook = [&] {
    Opened(watch);  // the look itself
    fs::rename(file, dir / "list.txt.looked-at");
    mkfifo(file.c_str(), 0600);
  };
  std::string bytes;
  EXPECT_EQ(win::ReadRegularFile(file.c_str(), 16, bytes), ERROR_SUCCESS);
  EXPECT_EQ(afterLook, nullptr) << "the reader looked at the file";
  EXPECT_EQ(bytes, "abc");
  EXPECT_THAT(Opened(watch), ::testing::Not(::testing::Contains("list.txt")));
  EXPECT_EQ(fs::status(file).type(), fs::file_type::fifo);
  close(watch);
  fs::remove_all(dir);
}

// A file measured within its cap and grown past it before it is read is
// refused, whether by a byte or by much: it is never read cut at the cap.
TEST(ReaderSwap, AFileGrownPastItsCapAfterTheLookIsRefused) {
  std::string pattern = (fs::temp_directory_path() / "grow_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path file = fs::path(pattern) / "list.txt";
  for (const size_t grown : {size_t{1}, size_t{1} << 20}) {
    SCOPED_TRACE(grown);
    std::ofstream(file, std::ios::binary) << std::string(16, 'a');
    afterLook = [&] { std::ofstream(file, std::ios::binary | std::ios::app) << std::string(grown, 'b'); };
    std::string bytes = "stale";
    EXPECT_EQ(win::ReadRegularFile(file.c_str(), 16, bytes), ERROR_ACCESS_DENIED);
    EXPECT_EQ(afterLook, nullptr) << "the reader looked at the file";
    EXPECT_EQ(bytes, "");
  }
  fs::remove_all(pattern);
}

}  // namespace
