// Windows base types, error numbers, the thread's last error, thread ids and
// clocks, as the libraries call them.
#pragma once
#include <cstdint>

#include "kelplatform.h"

#define KEL_PLATFORM_API __attribute__((visibility("default")))

using BOOL = int32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UCHAR = uint8_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONG_PTR = uintptr_t;
using HANDLE = void*;
using HMODULE = void*;
using LPVOID = void*;
using LPCSTR = const char*;
using LPCWSTR = const char16_t*;
using FARPROC = void (*)();

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

// The Windows error numbers this project uses: one table, in numeric order,
// from which come the constants below and ErrorName. Add a number here, never
// as a local constant.
#define KEL_WIN_ERRORS(X)                                                      \
  X(ERROR_SUCCESS, 0)                                                          \
  X(ERROR_INVALID_FUNCTION, 1)                                                 \
  X(ERROR_FILE_NOT_FOUND, 2)                                                   \
  X(ERROR_PATH_NOT_FOUND, 3)                                                   \
  X(ERROR_TOO_MANY_OPEN_FILES, 4)                                              \
  X(ERROR_ACCESS_DENIED, 5)                                                    \
  X(ERROR_INVALID_HANDLE, 6)                                                   \
  X(ERROR_NOT_ENOUGH_MEMORY, 8)                                                \
  X(ERROR_BAD_FORMAT, 11)                                                      \
  X(ERROR_INVALID_ACCESS, 12)                                                  \
  X(ERROR_INVALID_DATA, 13)                                                    \
  X(ERROR_OUTOFMEMORY, 14)                                                     \
  X(ERROR_NO_MORE_FILES, 18)                                                   \
  X(ERROR_NOT_READY, 21)                                                       \
  X(ERROR_BAD_LENGTH, 24)                                                      \
  X(ERROR_SEEK, 25)                                                            \
  X(ERROR_READ_FAULT, 30)                                                      \
  X(ERROR_GEN_FAILURE, 31)                                                     \
  X(ERROR_SHARING_VIOLATION, 32)                                               \
  X(ERROR_HANDLE_EOF, 38)                                                      \
  X(ERROR_NOT_SUPPORTED, 50)                                                   \
  X(ERROR_DUP_NAME, 52)                                                        \
  X(ERROR_BAD_NET_RESP, 58)                                                    \
  X(ERROR_UNEXP_NET_ERR, 59)                                                   \
  X(ERROR_INVALID_PARAMETER, 87)                                               \
  X(ERROR_DISK_FULL, 112)                                                      \
  X(ERROR_SEM_TIMEOUT, 121)                                                    \
  X(ERROR_INSUFFICIENT_BUFFER, 122)                                            \
  X(ERROR_MOD_NOT_FOUND, 126)                                                  \
  X(ERROR_PROC_NOT_FOUND, 127)                                                 \
  X(ERROR_DIR_NOT_EMPTY, 145)                                                  \
  X(ERROR_BAD_PATHNAME, 161)                                                   \
  X(ERROR_LOCK_FAILED, 167)                                                    \
  X(ERROR_BUSY, 170)                                                           \
  X(ERROR_ALREADY_EXISTS, 183)                                                 \
  X(ERROR_INVALID_FLAG_NUMBER, 186)                                            \
  X(ERROR_ENVVAR_NOT_FOUND, 203)                                               \
  X(ERROR_FILENAME_EXCED_RANGE, 206)                                           \
  X(ERROR_MORE_DATA, 234)                                                      \
  X(WAIT_TIMEOUT, 258)                                                         \
  X(ERROR_NO_MORE_ITEMS, 259)                                                  \
  X(ERROR_DIRECTORY, 267)                                                      \
  X(ERROR_TOO_MANY_POSTS, 298)                                                 \
  X(ERROR_INVALID_ADDRESS, 487)                                                \
  X(ERROR_OPERATION_ABORTED, 995)                                              \
  X(ERROR_IO_INCOMPLETE, 996)                                                  \
  X(ERROR_IO_PENDING, 997)                                                     \
  X(ERROR_NOACCESS, 998)                                                       \
  X(ERROR_INVALID_FLAGS, 1004)                                                 \
  X(ERROR_NO_DATA_DETECTED, 1104)                                              \
  X(ERROR_DEVICE_NOT_CONNECTED, 1167)                                          \
  X(ERROR_NOT_FOUND, 1168)                                                     \
  X(ERROR_NO_NET_OR_BAD_PATH, 1203)                                            \
  X(ERROR_NO_NETWORK, 1222)                                                    \
  X(ERROR_CANCELLED, 1223)                                                     \
  X(ERROR_NO_SUCH_PRIVILEGE, 1313)                                             \
  X(ERROR_INVALID_ACCESS_TO_LOCATION, 1349) /* the device lacks the feature */ \
  X(ERROR_INTERNAL_ERROR, 1359)                                                \
  X(ERROR_INVALID_INDEX, 1413)                                                 \
  X(ERROR_TIMEOUT, 1460)                                                       \
  X(ERROR_DEVICE_REMOVED, 1617)                                                \
  X(ERROR_INVALID_USER_BUFFER, 1784)                                           \
  X(NERR_NOT_CONNECTED, 2250)

#define KEL_WIN_ERROR_CONSTANT(name, number) inline constexpr DWORD name = number;
KEL_WIN_ERRORS(KEL_WIN_ERROR_CONSTANT)
#undef KEL_WIN_ERROR_CONSTANT

// The table's name of an error number ("ERROR_SEM_TIMEOUT"); null for a
// number the table does not hold.
constexpr const char* ErrorName(DWORD error) {
  switch (error) {
#define KEL_WIN_ERROR_CASE(name, number) \
  case number:                           \
    return #name;
    KEL_WIN_ERRORS(KEL_WIN_ERROR_CASE)
#undef KEL_WIN_ERROR_CASE
  }
  return nullptr;
}

// GetLastError and SetLastError have C linkage, as on Windows: a C program
// reads the reason a library call left through the installed kelplatform.h,
// which declares them for this library too.

// The kernel's thread id (gettid), as Windows thread ids are system-wide.
KEL_PLATFORM_API DWORD GetCurrentThreadId();

// Milliseconds and counter ticks of a 64-bit steady clock: no 49-day wrap
// in GetTickCount64; GetTickCount keeps the low 32 bits as Windows does.
KEL_PLATFORM_API DWORD GetTickCount();
KEL_PLATFORM_API uint64_t GetTickCount64();
KEL_PLATFORM_API BOOL QueryPerformanceCounter(int64_t* count);
KEL_PLATFORM_API BOOL QueryPerformanceFrequency(int64_t* frequency);
