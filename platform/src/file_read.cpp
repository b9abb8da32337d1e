// The one reader of files named from outside: by a caller, a list, a log or
// the registry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "win/errno_error.h"
#include "win/files.h"

namespace win {
namespace {

// Owns the descriptor, so every path out closes it. The large-file calls
// let a 32-bit build measure and open a file of any size, so that one past
// the cap is refused as such.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const char* name)
      : fd_(::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_LARGEFILE)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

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

// At most `limit` bytes of a regular file. The name is looked at before it
// is opened, as opening a device may act on it, and the open file again, in
// case the name was switched meanwhile. The open never blocks: a pipe would
// wait for a writer.
DWORD ReadRegular(const char* name, size_t limit, std::string& bytes) {
  bytes.clear();
  struct stat64 st {};
  if (::stat64(name, &st) != 0) return ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  const ReadOnlyFile file(name);
  if (file.fd() < 0) return ErrorFromErrno(errno);
  if (::fstat64(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  bytes.reserve(std::min(static_cast<uintmax_t>(st.st_size), uintmax_t{limit}));
  if (DWORD rc = ReadUpTo(file.fd(), limit, bytes)) {
    bytes.clear();
    return rc;
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ReadRegularFile(const char* name, size_t maxSize, std::string& bytes) {
  // One byte past the cap tells a file that is too large (or grew too large
  // since it was measured) from one that just fits.
  const size_t limit = maxSize < SIZE_MAX ? maxSize + 1 : maxSize;
  if (DWORD rc = ReadRegular(name, limit, bytes)) return rc;
  if (bytes.size() <= maxSize) return ERROR_SUCCESS;
  bytes.clear();
  return ERROR_ACCESS_DENIED;
}

DWORD ReadRegularFileHead(const char* name, size_t size, std::string& bytes) {
  return ReadRegular(name, size, bytes);
}

}  // namespace win
