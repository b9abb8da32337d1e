#include "caller.h"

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

}  // namespace kelnet
