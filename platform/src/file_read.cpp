#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "win/files.h"

namespace win {
namespace {

// 5 on a read failure, or when the file has grown past maxSize since it was
// measured.
DWORD ReadWhole(int fd, size_t maxSize, std::string& text) {
  text.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ERROR_ACCESS_DENIED;
    if (n == 0) return ERROR_SUCCESS;
    if (text.size() + static_cast<size_t>(n) > maxSize) return ERROR_ACCESS_DENIED;
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

DWORD ReadRegularFile(const char* name, size_t maxSize, std::string& text) {
  // Looked at before it is opened, as opening a device may act on it; and
  // again once open, in case the name was switched meanwhile. Not blocking:
  // opening a pipe for reading would wait for a writer.
  struct stat st {};
  if (::stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ERROR_FILE_NOT_FOUND;
  DWORD rc = ERROR_SUCCESS;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    rc = ERROR_FILE_NOT_FOUND;
  } else if (static_cast<uintmax_t>(st.st_size) > maxSize) {
    rc = ERROR_ACCESS_DENIED;
  } else {
    text.reserve(static_cast<size_t>(st.st_size));
    rc = ReadWhole(fd, maxSize, text);
  }
  ::close(fd);
  return rc;
}

}  // namespace win
