#include "win/callermem.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>

namespace win {
namespace {
// The process id, asked once: getpid is a system call, and every copy needs
// it. A forked child asks again.
std::atomic<pid_t> cachedPid{0};
const int forgetPidInChild =
    pthread_atfork(nullptr, nullptr, [] { cachedPid.store(0, std::memory_order_relaxed); });

pid_t ownPid() {
  pid_t pid = cachedPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = getpid();
    cachedPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Set once the kernel has refused process_vm_readv/writev: a seccomp filter
// (a container's default profile answers EPERM), a kernel built without
// them, or a user-mode emulator (ENOSYS). The copies then go through a pipe.
std::atomic<bool> crossMemoryRefused{false};

// process_vm_readv/writev on the own process: the kernel checks the caller's
// side and answers EFAULT for an unmapped address instead of raising a
// signal. Loops because the kernel may move fewer bytes than asked. Nothing
// when the kernel refuses the calls before any byte moved.
std::optional<bool> kernelMove(char* dst, const char* src, size_t size, bool callerIsSource) {
  while (size > 0) {
    iovec to{dst, size};
    iovec from{const_cast<char*>(src), size};
    ssize_t moved = callerIsSource ? process_vm_readv(ownPid(), &to, 1, &from, 1, 0)
                                   : process_vm_writev(ownPid(), &from, 1, &to, 1, 0);
    if (moved < 0 && (errno == ENOSYS || errno == EPERM)) return std::nullopt;
    if (moved <= 0) return false;
    dst += moved;
    src += moved;
    size -= static_cast<size_t>(moved);
  }
  return true;
}

// A pipe of the call's own, closed with it.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (pipe2(fd, O_CLOEXEC) != 0) fd[0] = fd[1] = -1;
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// write() and read() check their buffers as the kernel's copy does: a bad
// address gives EFAULT, not a signal. A pipe always holds one page, so a
// write of at most that much never waits for the read.
bool pipeMove(char* dst, const char* src, size_t size) {
  constexpr size_t kChunk = 4096;
  Pipe p;
  if (p.fd[0] < 0) return false;
  while (size > 0) {
    const ssize_t in = write(p.fd[1], src, std::min(size, kChunk));
    if (in <= 0) return false;
    const ssize_t out = read(p.fd[0], dst, static_cast<size_t>(in));
    if (out != in) return false;  // the bytes left in the pipe go with it
    dst += out;
    src += out;
    size -= static_cast<size_t>(out);
  }
  return true;
}

bool move(char* dst, const char* src, size_t size, bool callerIsSource) {
  if (!crossMemoryRefused.load(std::memory_order_relaxed)) {
    if (std::optional<bool> done = kernelMove(dst, src, size, callerIsSource)) return *done;
    crossMemoryRefused.store(true, std::memory_order_relaxed);
  }
  return pipeMove(dst, src, size);
}
}  // namespace

bool CopyFromCaller(void* dst, const void* callerSrc, size_t size) {
  return move(static_cast<char*>(dst), static_cast<const char*>(callerSrc), size, true);
}

bool CopyToCaller(void* callerDst, const void* src, size_t size) {
  return move(static_cast<char*>(callerDst), static_cast<const char*>(src), size, false);
}

// The bytes are written onto themselves: the kernel reads them from the
// local side and writes them to the remote one, so a range that cannot be
// read or written fails without a signal and without a buffer of our own.
bool CallerWritable(void* callerDst, size_t size) { return CopyToCaller(callerDst, callerDst, size); }

}  // namespace win
