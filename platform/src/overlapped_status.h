// The private encoding of OVERLAPPED::Internal shared by DeviceIoControl and
// GetOverlappedResult.
#pragma once
#include <span>

#include "win/overlapped.h"

namespace kelsim {
class DeviceFile;
}

namespace win {
inline constexpr ULONG_PTR kStatusSuccess = 0;
inline constexpr ULONG_PTR kStatusPending = 0x103;      // STATUS_PENDING
inline constexpr ULONG_PTR kStatusFailed = 0xC0000000;  // | the Windows error

// True when the driver left the request pending.
bool StartOverlapped(kelsim::DeviceFile& file, DWORD code, std::span<const uint8_t> in,
                     std::span<uint8_t> out, OVERLAPPED* ov);
ULONG_PTR OverlappedStatus(OVERLAPPED* ov);
// TRUE, or FALSE with the request's error as the last error.
BOOL FinishOverlapped(ULONG_PTR status);
}  // namespace win
