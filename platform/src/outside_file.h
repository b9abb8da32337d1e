// What the reader and the writers of files named from outside share: the
// reopening of a descriptor that was only looked at, the place a write
// lands, and a file's stamp.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "win/base.h"
#include "win/descriptor.h"

namespace win {

// A new descriptor of the object an O_PATH descriptor was opened on, with
// `flags`. The object is reached through the descriptor, never through its
// name again, so the object that was checked is the one opened; opening by
// O_PATH has no effect on the object (a pipe's writer is not released, a
// device is not acted on).
int Reopen(const Descriptor& object, int flags);

// The file a write named `name` lands in: `path`, found by following the
// links `name` leads through, one at a time, as an editor writes through a
// link to its target. `object` is that file, opened by O_PATH; it is closed
// when nothing stands at `path` yet.
struct WriteTarget {
  std::string path;
  Descriptor object;
};

// Whether a write goes through a link at its name, or refuses it as it
// refuses a pipe: a lock file is never reached through a link, so that
// nobody can point it at a file of theirs to have it created or locked.
enum class Links { Follow, Refuse };

// 0 when the target is a regular file or nothing yet; ERROR_FILE_NOT_FOUND
// when it is anything else (a folder, a pipe, a device, a socket, a link
// refused), as for a missing folder; the error of a failed look-up
// otherwise (too many links included).
DWORD FindWriteTarget(const char* name, WriteTarget& target, Links links = Links::Follow);

// Opens the target of `name` with `flags` (the access mode, O_TRUNC,
// O_APPEND): the regular file that stands there, or a new one created in
// its place. The open never blocks; the descriptor it gives blocks as usual.
// Errors as for FindWriteTarget, or the open's.
DWORD OpenRegularOrNew(const char* name, int flags, Descriptor& file,
                       Links links = Links::Follow);

// Every byte of `bytes` written to `fd`: 0; ERROR_HANDLE_EOF when the file
// stops taking bytes before that; the error of a failed write otherwise.
DWORD WriteAll(int fd, std::string_view bytes);

// What tells one state of a file from another: the same device and inode,
// size and modification time are the same text, as every rewrite here
// replaces the file or changes its size.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
inline FileStamp StampOf(const struct stat64& info) {
  return {info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

// ReadRegularFile, giving also the stamp of the file that was read.
DWORD ReadRegularFileStamped(const char* name, size_t maxSize, std::string& bytes,
                             FileStamp& stamp);

}  // namespace win
