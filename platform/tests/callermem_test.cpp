// Caller-memory copies where the kernel refuses process_vm_readv/writev, as
// a container's seccomp profile (EPERM) or a user-mode emulator (ENOSYS)
// does: the copies must still move the bytes and still report a bad address.
// Each case runs in a child process, which the filter stays in.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "win/callermem.h"

namespace {

bool InstallRefusal(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_writev, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool KernelRefuses() {
  char a = 1, b = 0;
  iovec local{&b, 1}, remote{&a, 1};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) < 0 &&
         (errno == ENOSYS || errno == EPERM);
}

size_t OpenFiles() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

[[noreturn]] void Fail(int code, const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::_Exit(code);
}

// Runs in the child: exits 0 when every copy behaved.
[[noreturn]] void CopyWithoutCrossMemoryAttach(int error) {
  // A user-mode emulator refuses the calls already and takes no filter.
  if (!InstallRefusal(error) && !KernelRefuses()) Fail(2, "no filter and the kernel allows the calls");
  if (!KernelRefuses()) Fail(3, "the filter does not refuse the calls");
  const size_t files = OpenFiles();

  // More than a pipe's page at a time, both ways.
  std::vector<char> src(10000), dst(10000);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>(i * 7);
  if (!win::CopyFromCaller(dst.data(), src.data(), src.size()) || dst != src)
    Fail(4, "copy from the caller");
  std::vector<char> back(10000);
  if (!win::CopyToCaller(back.data(), dst.data(), dst.size()) || back != src)
    Fail(5, "copy to the caller");

  // A readable page followed by an inaccessible one, and a read-only page.
  auto* pages = static_cast<char*>(
      mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (pages == MAP_FAILED) Fail(6, "mmap");
  mprotect(pages + 4096, 4096, PROT_NONE);
  mprotect(pages + 2 * 4096, 4096, PROT_READ);
  char small[16] = "abc";
  if (win::CopyFromCaller(dst.data(), pages + 4096, 4)) Fail(7, "read of an inaccessible page");
  if (win::CopyToCaller(pages + 4096, small, 4)) Fail(8, "write to an inaccessible page");
  if (win::CopyFromCaller(dst.data(), pages + 4000, 200)) Fail(9, "read across into it");
  if (win::CopyToCaller(pages + 4000, src.data(), 200)) Fail(10, "write across into it");
  if (win::CallerWritable(pages + 2 * 4096, 4)) Fail(11, "a read-only page taken as writable");
  if (!win::CallerWritable(pages, 4096)) Fail(12, "a writable page refused");
  if (!win::CopyFromCaller(dst.data(), nullptr, 0)) Fail(13, "an empty copy");

  // A failed copy leaves nothing behind for the next one.
  std::memcpy(pages, "xyz", 4);
  if (!win::CopyFromCaller(small, pages, 4) || std::strcmp(small, "xyz") != 0)
    Fail(14, "a copy after the failures");
  if (OpenFiles() != files) Fail(15, "a pipe was left open");
  std::_Exit(0);
}

TEST(CallerMemoryWithoutCrossMemoryAttach, CopiesMoveTheBytesAndReportBadAddresses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int error : {EPERM, ENOSYS}) {
    SCOPED_TRACE(error);
    EXPECT_EXIT(CopyWithoutCrossMemoryAttach(error), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
