#include "win/callermem.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>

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

// process_vm_readv/writev on the own process: the kernel checks the remote
// side and answers EFAULT for an unmapped address instead of raising a
// signal. Loops because the kernel may move fewer bytes than asked.
template <class Move>
bool moveBytes(char* dst, const char* src, size_t size, Move move) {
  while (size > 0) {
    iovec local{dst, size};
    iovec remote{const_cast<char*>(src), size};
    ssize_t moved = move(&local, &remote);
    if (moved <= 0) return false;
    dst += moved;
    src += moved;
    size -= static_cast<size_t>(moved);
  }
  return true;
}
}  // namespace

bool CopyFromCaller(void* dst, const void* callerSrc, size_t size) {
  return moveBytes(static_cast<char*>(dst), static_cast<const char*>(callerSrc), size,
                   [](iovec* local, iovec* remote) {
                     return process_vm_readv(ownPid(), local, 1, remote, 1, 0);
                   });
}

bool CopyToCaller(void* callerDst, const void* src, size_t size) {
  return moveBytes(static_cast<char*>(callerDst), static_cast<const char*>(src), size,
                   [](iovec* local, iovec* remote) {
                     // For a write the caller's memory is the remote side.
                     std::swap(local->iov_base, remote->iov_base);
                     return process_vm_writev(ownPid(), local, 1, remote, 1, 0);
                   });
}

// The bytes are written onto themselves: the kernel reads them from the
// local side and writes them to the remote one, so a range that cannot be
// read or written fails without a signal and without a buffer of our own.
bool CallerWritable(void* callerDst, size_t size) { return CopyToCaller(callerDst, callerDst, size); }

bool ReadCallerText(const char* text, std::string& out) {
  constexpr uintptr_t kPage = 4096;
  out.clear();
  if (text == nullptr) return false;
  auto at = reinterpret_cast<uintptr_t>(text);
  char piece[kPage];
  for (;;) {
    size_t n = kPage - (at % kPage);
    if (!CopyFromCaller(piece, reinterpret_cast<const void*>(at), n)) return false;
    const void* nul = std::memchr(piece, 0, n);
    if (nul != nullptr) {
      out.append(piece, static_cast<size_t>(static_cast<const char*>(nul) - piece));
      return true;
    }
    out.append(piece, n);
    at += n;
  }
}

}  // namespace win
