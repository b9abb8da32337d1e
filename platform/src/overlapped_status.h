// The private encoding of OVERLAPPED::Internal shared by DeviceIoControl and
// GetOverlappedResult.
#pragma once
#include "win/overlapped.h"

namespace win {
inline constexpr ULONG_PTR kStatusSuccess = 0;
inline constexpr ULONG_PTR kStatusPending = 0x103;      // STATUS_PENDING
inline constexpr ULONG_PTR kStatusFailed = 0xC0000000;  // | the Windows error

ULONG_PTR OverlappedStatus(OVERLAPPED* ov);
// TRUE, or FALSE with the request's error as the last error.
BOOL FinishOverlapped(ULONG_PTR status);
}  // namespace win
