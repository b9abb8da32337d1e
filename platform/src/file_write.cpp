// The writers' open of files named from outside: a caller's save file, the
// power log, the registry file and its lock file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "outside_file.h"
#include "win/errno_error.h"
#include "win/files.h"

namespace win {
namespace {

// As the kernel's own bound on the links one name may pass through.
constexpr int kMaxLinks = 40;
// A name taken by something else between the look and the creation is looked
// at again, a few times, before the open gives up.
constexpr int kMaxAttempts = 8;

// The text of the link `object` was opened on (O_PATH | O_NOFOLLOW).
DWORD LinkText(const Descriptor& object, std::string& text) {
  char buf[4096];
  const ssize_t n = ::readlinkat(object.get(), "", buf, sizeof buf);
  if (n < 0) return ErrorFromErrno(errno);
  if (static_cast<size_t>(n) == sizeof buf) return ERROR_FILENAME_EXCED_RANGE;
  text.assign(buf, static_cast<size_t>(n));
  return ERROR_SUCCESS;
}

// Where a link at `path` leads: a relative link is read from the link's folder.
std::string LinkedPath(const std::string& path, const std::string& link) {
  if (link.starts_with('/')) return link;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
}

// A descriptor that blocks as usual, once the open that could not block is done.
DWORD Blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD FindWriteTarget(const char* name, WriteTarget& target, Links links) {
  target.path = name;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    target.object = Descriptor(::open(target.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!target.object.valid()) return errno == ENOENT ? ERROR_SUCCESS : ErrorFromErrno(errno);
    struct stat64 info {};
    if (::fstat64(target.object.get(), &info) != 0) return ErrorFromErrno(errno);
    if (S_ISREG(info.st_mode)) return ERROR_SUCCESS;
    if (!S_ISLNK(info.st_mode) || links == Links::Refuse) return ERROR_FILE_NOT_FOUND;
    std::string link;
    if (DWORD rc = LinkText(target.object, link)) return rc;
    target.path = LinkedPath(target.path, link);
  }
  target.object = Descriptor();
  return ErrorFromErrno(ELOOP);
}

DWORD OpenRegularOrNew(const char* name, int flags, Descriptor& file, Links links) {
  constexpr int kOpen = O_NONBLOCK | O_NOCTTY | O_LARGEFILE;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    WriteTarget target;
    if (DWORD rc = FindWriteTarget(name, target, links)) return rc;
    // O_EXCL creates a regular file or fails: it never opens what was put
    // at the name since it was looked at, nor follows a link there.
    Descriptor opened(target.object.valid()
                          ? Reopen(target.object, flags | kOpen)
                          : ::open(target.path.c_str(),
                                   flags | kOpen | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                   0666));
    if (!opened.valid() && errno == EEXIST) continue;
    if (!opened.valid()) return ErrorFromErrno(errno);
    if (DWORD rc = Blocking(opened.get())) return rc;
    file = std::move(opened);
    return ERROR_SUCCESS;
  }
  return ERROR_SHARING_VIOLATION;
}

DWORD OutputFile::Create(const char* name) {
  Descriptor file;
  if (DWORD rc = OpenRegularOrNew(name, O_WRONLY | O_TRUNC, file)) return rc;
  file_ = std::move(file);
  return ERROR_SUCCESS;
}

DWORD WriteAll(int fd, std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrorFromErrno(errno);
    if (n == 0) return ERROR_HANDLE_EOF;
    done += static_cast<size_t>(n);
  }
  return ERROR_SUCCESS;
}

DWORD OutputFile::Append(std::string_view bytes) const { return WriteAll(file_.get(), bytes); }

}  // namespace win
