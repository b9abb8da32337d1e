// Resident: the process's resident memory, to show that memory freed went
// back to the system.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace kel_test {

// The process's resident bytes (/proc/self/statm).
inline uint64_t Resident() {
  uint64_t size = 0;
  uint64_t resident = 0;
  std::ifstream("/proc/self/statm") >> size >> resident;
  return resident * uint64_t(sysconf(_SC_PAGESIZE));
}

// The sanitizers' allocators keep what is freed by rules of their own.
constexpr bool AllocatorIsTheSystems() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  return true;
#endif
}

}  // namespace kel_test
