// The writer of files a caller names for saving.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "win/errno_error.h"
#include "win/files.h"

namespace win {
namespace {

bool Writable(const struct stat& info) {
  return !S_ISFIFO(info.st_mode) && !S_ISSOCK(info.st_mode);
}

}  // namespace

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

DWORD OutputFile::Create(const char* name) {
  struct stat info {};
  if (::stat(name, &info) == 0 && !Writable(info)) return ERROR_ACCESS_DENIED;
  fd_ = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd_ < 0) return ErrorFromErrno(errno);
  if (::fstat(fd_, &info) != 0) return ErrorFromErrno(errno);
  return Writable(info) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD OutputFile::Append(std::string_view bytes) const {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrorFromErrno(errno);
    if (n == 0) return ERROR_HANDLE_EOF;
    done += static_cast<size_t>(n);
  }
  return ERROR_SUCCESS;
}

}  // namespace win
