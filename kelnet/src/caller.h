// Caller memory for the exports: copies that answer false instead of
// faulting (998 at the API), over the platform's caller-memory helper.
#pragma once
#include <cstdint>
#include <string>

#include "win/callermem.h"

namespace kelnet {

using win::ReadCallerText;

inline bool ReadCallerInt(const int32_t* p, int32_t& v) { return win::CopyFromCaller(&v, p, sizeof v); }
inline bool WriteCallerInt(int32_t* p, int32_t v) { return win::CopyToCaller(p, &v, sizeof v); }

// Reads `size` bytes of caller memory into a string.
inline bool ReadCallerBytes(const void* p, size_t size, std::string& out) {
  out.assign(size, '\0');
  return win::CopyFromCaller(out.data(), p, size);
}

// Zeroes `size` bytes of caller memory, and proves that `size` bytes can be
// read, in pieces: a caller's size never decides how much the library
// allocates.
bool ZeroCaller(void* p, size_t size);
bool ProbeCaller(const void* p, size_t size);

}  // namespace kelnet
