// What the system asks of the machine it runs on: the size of its memory.
#pragma once
#include <cstdint>

#include "win/base.h"

// The fields as Windows lays them out. Only the machine's memory
// (ullTotalPhys) is filled; the others, which nothing here reads, are 0.
struct MEMORYSTATUSEX {
  DWORD dwLength = 0;  // sizeof(MEMORYSTATUSEX), set by the caller
  DWORD dwMemoryLoad = 0;
  uint64_t ullTotalPhys = 0;
  uint64_t ullAvailPhys = 0;
  uint64_t ullTotalPageFile = 0;
  uint64_t ullAvailPageFile = 0;
  uint64_t ullTotalVirtual = 0;
  uint64_t ullAvailVirtual = 0;
  uint64_t ullAvailExtendedVirtual = 0;
};

// FALSE with ERROR_INVALID_PARAMETER when dwLength is not the record's size,
// or with ERROR_NOT_SUPPORTED when the machine does not tell its memory.
KEL_PLATFORM_API BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);
