// Copies to and from caller memory that report a bad address instead of
// faulting: every pointer a caller passes goes through these (boundary.h
// turns a false into the export's result code).
#pragma once
#include <cstddef>
#include <string>

#include "win/base.h"

namespace win {
// True when all `size` bytes were copied. A null pointer with size 0 is fine.
KEL_PLATFORM_API bool CopyFromCaller(void* dst, const void* callerSrc, size_t size);
KEL_PLATFORM_API bool CopyToCaller(void* callerDst, const void* src, size_t size);
// True when all `size` bytes at callerDst may be written; they keep what
// they hold. Lets a call refuse a bad output buffer before it acts.
KEL_PLATFORM_API bool CallerWritable(void* callerDst, size_t size);
// A NUL-terminated text, read in pieces that never cross a page the text
// does not reach. False for a null or bad pointer.
KEL_PLATFORM_API bool ReadCallerText(const char* text, std::string& out);
}  // namespace win
