/*
 * Walks caller memory in 64 KiB pieces through the platform copy helpers, answering false at the
 * first piece that faults, with fixed buffers whatever the size.
 */
#include "caller.h"

#include <algorithm>

namespace kelnet {
namespace {
constexpr size_t kPiece = 65536;
}  // namespace

bool ZeroCaller(void* p, size_t size) {
  static const char zeros[kPiece] = {};
  auto at = static_cast<char*>(p);
  for (size_t done = 0; done < size;) {
    size_t n = std::min(kPiece, size - done);
    // A fault here leaves the earlier pieces already zeroed.
    if (!win::CopyToCaller(at + done, zeros, n)) return false;
    done += n;
  }
  return true;
}

bool ProbeCaller(const void* p, size_t size) {
  char piece[kPiece];
  auto at = static_cast<const char*>(p);
  for (size_t done = 0; done < size;) {
    size_t n = std::min(kPiece, size - done);
    if (!win::CopyFromCaller(piece, at + done, n)) return false;
    done += n;
  }
  return true;
}

}  // namespace kelnet
