// The one reader of files named from outside: by a caller, a list, a log or
// the registry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "outside_file.h"
#include "win/errno_error.h"
#include "win/files.h"

namespace win {
namespace {

// Up to `limit` bytes from where the file stands, fewer at its end.
DWORD ReadUpTo(int fd, size_t limit, std::string& bytes) {
  char buf[65536];
  while (bytes.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ERROR_ACCESS_DENIED;
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return ERROR_SUCCESS;
}

// At most `limit` bytes of a regular file; a file measured at more than
// `cap` bytes is refused unread. The name is resolved once, by an open that
// only looks (O_PATH): the file is checked through that descriptor and read
// through a reopening of it, so nothing put in its place meanwhile is
// opened. The reopening never blocks, should a lease be held on the file.
// The large-file calls let a 32-bit build measure and open a file of any
// size, so that one past the cap is refused as such.
DWORD ReadRegular(const char* name, size_t limit, uintmax_t cap, std::string& bytes,
                  struct stat64& info) {
  bytes.clear();
  const Descriptor object(::open(name, O_PATH | O_CLOEXEC));
  if (!object.valid()) return ErrorFromErrno(errno);
  if (::fstat64(object.get(), &info) != 0) return ErrorFromErrno(errno);
  if (!S_ISREG(info.st_mode)) return ERROR_FILE_NOT_FOUND;
  if (static_cast<uintmax_t>(info.st_size) > cap) return ERROR_ACCESS_DENIED;
  const Descriptor file(Reopen(object, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_LARGEFILE));
  if (!file.valid()) return ErrorFromErrno(errno);
  bytes.reserve(std::min(static_cast<uintmax_t>(info.st_size), uintmax_t{limit}));
  if (DWORD rc = ReadUpTo(file.get(), limit, bytes)) {
    bytes.clear();
    return rc;
  }
  return ERROR_SUCCESS;
}

DWORD ReadWhole(const char* name, size_t maxSize, std::string& bytes, struct stat64& info) {
  // One byte past the cap tells a file that grew too large since it was
  // measured from one that just fits.
  const size_t limit = maxSize < SIZE_MAX ? maxSize + 1 : maxSize;
  if (DWORD rc = ReadRegular(name, limit, maxSize, bytes, info)) return rc;
  if (bytes.size() <= maxSize) return ERROR_SUCCESS;
  bytes.clear();
  return ERROR_ACCESS_DENIED;
}

}  // namespace

int Reopen(const Descriptor& object, int flags) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", object.get());
  return ::open(path, flags | O_CLOEXEC);
}

DWORD ReadRegularFile(const char* name, size_t maxSize, std::string& bytes) {
  struct stat64 info {};
  return ReadWhole(name, maxSize, bytes, info);
}

DWORD ReadRegularFileStamped(const char* name, size_t maxSize, std::string& bytes,
                             FileStamp& stamp) {
  struct stat64 info {};
  const DWORD rc = ReadWhole(name, maxSize, bytes, info);
  if (rc == ERROR_SUCCESS) stamp = StampOf(info);
  return rc;
}

DWORD ReadRegularFileHead(const char* name, size_t size, std::string& bytes) {
  struct stat64 info {};
  // A head is read from a file of any size, past what a 32-bit size_t counts.
  return ReadRegular(name, size, UINTMAX_MAX, bytes, info);
}

}  // namespace win
