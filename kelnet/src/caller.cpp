#include "caller.h"

#include <algorithm>
#include <cstring>

namespace kelnet {

bool ReadCallerText(const char* text, std::string& out) {
  constexpr uintptr_t kPage = 4096;
  out.clear();
  if (text == nullptr) return false;
  auto at = reinterpret_cast<uintptr_t>(text);
  char piece[kPage];
  for (;;) {
    size_t n = kPage - (at % kPage);
    if (!win::CopyFromCaller(piece, reinterpret_cast<const void*>(at), n)) return false;
    const void* nul = std::memchr(piece, 0, n);
    if (nul != nullptr) {
      out.append(piece, static_cast<const char*>(nul) - piece);
      return true;
    }
    out.append(piece, n);
    at += n;
  }
}

namespace {
constexpr size_t kPiece = 65536;
}  // namespace

bool ZeroCaller(void* p, size_t size) {
  static const char zeros[kPiece] = {};
  auto at = static_cast<char*>(p);
  for (size_t done = 0; done < size;) {
    size_t n = std::min(kPiece, size - done);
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
