// Copies to and from caller memory that report a bad address instead of
// faulting: the exports that answer 998 (ERROR_NOACCESS) go through these.
#pragma once
#include <cstddef>

#include "win/base.h"

namespace win {
// True when all `size` bytes were copied. A null pointer with size 0 is fine.
KEL_PLATFORM_API bool CopyFromCaller(void* dst, const void* callerSrc, size_t size);
KEL_PLATFORM_API bool CopyToCaller(void* callerDst, const void* src, size_t size);
}  // namespace win
