// The control codes of the port-I/O driver (device type 0x80FF, buffered).
#pragma once
#include "win/base.h"

namespace kelport {
inline constexpr DWORD kCardInfo = 0x80FF6000;    // out: device ID (32), base (16), 2 spare
inline constexpr DWORD kBarBase = 0x80FF6004;     // in: BAR 0-5; out: its base
inline constexpr DWORD kIrqWait = 0x80FF6040;     // overlapped; out: change-of-state records
inline constexpr DWORD kPollIrq = 0x80FF6050;     // the result is the last error it leaves
inline constexpr DWORD kCosScheme = 0x80FF6058;   // in: scheme; out: bytes per record
inline constexpr DWORD kPortRead = 0x80FF6080;    // PortRequest both ways
inline constexpr DWORD kBlockRead = 0x80FF6084;   // in: PortRequest; out: count x width bytes
inline constexpr DWORD kPortWrite = 0x80FFA088;   // PortRequest both ways
inline constexpr DWORD kMultiWrite = 0x80FFA0A8;  // 4-byte header and the bytes, both ways
inline constexpr DWORD kAbortWait = 0x80FF2048;   // ends the card's outstanding wait
inline constexpr DWORD kForget = 0x80FFA200;
}  // namespace kelport
