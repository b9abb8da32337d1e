#include "win/sysinfo.h"

#include <charconv>
#include <string>
#include <string_view>

#include "win/files.h"

namespace {

constexpr size_t kMeminfoCap = 64 * 1024;

// MemTotal of /proc/meminfo, in bytes; 0 when it cannot be read. It is read
// rather than asked of sysconf, whose page count a 32-bit process under an
// emulator gets cut to 32 bits.
uint64_t MemTotal() {
  std::string text;
  if (win::ReadRegularFile("/proc/meminfo", kMeminfoCap, text) != ERROR_SUCCESS) return 0;
  constexpr std::string_view key = "MemTotal:";
  const size_t at = text.find(key);
  if (at == std::string::npos) return 0;
  const size_t from = text.find_first_not_of(' ', at + key.size());
  if (from == std::string::npos) return 0;
  uint64_t kib = 0;
  const char* const last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(text.data() + from, last, kib);
  if (ec != std::errc() || kib > UINT64_MAX / 1024) return 0;
  if (!std::string_view(end, size_t(last - end)).starts_with(" kB")) return 0;
  return kib * 1024;
}

}  // namespace

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint64_t total = MemTotal();
  if (total == 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  *status = MEMORYSTATUSEX{.dwLength = sizeof(MEMORYSTATUSEX), .ullTotalPhys = total};
  return TRUE;
}
