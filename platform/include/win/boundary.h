// The C boundary, drawn the same way by every library: no exception ever
// leaves an export, and every pointer a caller passes goes through the
// caller-memory helper, so a bad one is a result code, never a crash.
//
// This file offers:
//   ResultError           an internal failure carrying the code the export reports
//   Guarded               the catch-all of an export that returns a result code
//   GuardedLastError      the catch-all of an export that returns a failure value
//                         and leaves the code in the thread's last error
//   RunExport             the export prologue: open what the caller names (a
//                         device index, a handle), test the capability the
//                         export needs (1349), run the body, all in Guarded
//   LoadFromCaller, StoreToCaller, ReadFromCaller, WriteToCaller,
//   ProbeCallerWritable, ProbeCallerReadable, ZeroCaller,
//   ReadTextFromCaller    caller memory; a fault throws ResultError(fault)
//
// The fault code is the export's to choose: 998 (ERROR_NOACCESS, the
// default) where the export reports a fault on caller memory, 1359 where the
// fault only reaches the catch-all.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "win/base.h"
#include "win/callermem.h"

namespace win {

struct ResultError : std::exception {
  explicit ResultError(DWORD c) noexcept : code(c) {}
  const char* what() const noexcept override {
    const char* name = ErrorName(code);
    return name != nullptr ? name : "Windows error";
  }
  DWORD code;
};

// A ResultError gives its code, any other exception 1359.
template <class Body>
DWORD Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const ResultError& e) {
    return e.code;
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

// For exports that answer true/false or a value with a failure mark: a
// ResultError leaves its code in the last error, any other exception 1359,
// and the export returns `failed`.
template <class R, class Body>
R GuardedLastError(R failed, Body&& body) noexcept {
  try {
    return body();
  } catch (const ResultError& e) {
    SetLastError(e.code);
  } catch (...) {
    SetLastError(ERROR_INTERNAL_ERROR);
  }
  return failed;
}

// open(target) returns 0 having set the target, or the code the export
// returns; has(target) is false when the target lacks the export's feature.
template <class Target, class Open, class Has, class Body>
DWORD RunExport(Open&& open, Has&& has, Body&& body) noexcept {
  return Guarded([&]() -> DWORD {
    Target target{};
    if (DWORD r = open(target)) return r;
    if (!has(std::as_const(target))) return ERROR_INVALID_ACCESS_TO_LOCATION;
    return body(target);
  });
}

inline void ReadFromCaller(void* dst, const void* callerSrc, size_t size,
                           DWORD fault = ERROR_NOACCESS) {
  if (!CopyFromCaller(dst, callerSrc, size)) throw ResultError(fault);
}

inline void WriteToCaller(void* callerDst, const void* src, size_t size,
                          DWORD fault = ERROR_NOACCESS) {
  if (!CopyToCaller(callerDst, src, size)) throw ResultError(fault);
}

// Before a call acts (reads a port, sends a request), so that a bad output
// buffer fails it with nothing done.
inline void ProbeCallerWritable(void* callerDst, size_t size, DWORD fault = ERROR_NOACCESS) {
  if (!CallerWritable(callerDst, size)) throw ResultError(fault);
}

// The piece in which a caller's range is probed or zeroed: a caller's size
// never decides how much the library allocates.
inline constexpr size_t kCallerPiece = 65536;

// Proves that `size` bytes at callerSrc can be read, without keeping them.
inline void ProbeCallerReadable(const void* callerSrc, size_t size, DWORD fault = ERROR_NOACCESS) {
  char piece[kCallerPiece];
  const auto* at = static_cast<const char*>(callerSrc);
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(kCallerPiece, size - done);
    ReadFromCaller(piece, at + done, n, fault);
    done += n;
  }
}

// Zeroes `size` bytes of caller memory.
inline void ZeroCaller(void* callerDst, size_t size, DWORD fault = ERROR_NOACCESS) {
  static const char zeros[kCallerPiece] = {};
  auto* at = static_cast<char*>(callerDst);
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(kCallerPiece, size - done);
    WriteToCaller(at + done, zeros, n, fault);
    done += n;
  }
}

// A NUL-terminated text; null is a fault. Read in pieces that end at page
// boundaries, so a text that ends just before memory the caller cannot read
// is still read whole.
inline std::string ReadTextFromCaller(const char* callerText, DWORD fault = ERROR_NOACCESS) {
  constexpr uintptr_t kPage = 4096;  // divides every page size
  if (callerText == nullptr) throw ResultError(fault);
  std::string text;
  char piece[kPage];
  for (auto at = reinterpret_cast<uintptr_t>(callerText);;) {
    const size_t n = kPage - at % kPage;
    ReadFromCaller(piece, reinterpret_cast<const void*>(at), n, fault);
    if (const void* nul = std::memchr(piece, 0, n)) {
      text.append(piece, static_cast<size_t>(static_cast<const char*>(nul) - piece));
      return text;
    }
    text.append(piece, n);
    at += n;
  }
}

template <class T>
T LoadFromCaller(const T* p, DWORD fault = ERROR_NOACCESS) {
  T v{};
  ReadFromCaller(&v, p, sizeof v, fault);
  return v;
}

template <class T>
void StoreToCaller(T* p, const T& v, DWORD fault = ERROR_NOACCESS) {
  WriteToCaller(p, &v, sizeof v, fault);
}

}  // namespace win
