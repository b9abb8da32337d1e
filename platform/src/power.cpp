#include "win/power.h"

#include <fcntl.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "outside_file.h"
#include "win/handles.h"

namespace win {
namespace {

// The most recent calls are kept, so a watchdog that acts for years holds a
// bounded record.
constexpr size_t kKeptCalls = 1000;

struct PowerLog {
  std::mutex lock;
  std::deque<std::string> lines;
  BOOL exitResult = TRUE;
  DWORD exitError = ERROR_SUCCESS;
};

PowerLog& powerLog() {
  static PowerLog* log = new PowerLog;  // usable from threads still running at exit
  return *log;
}

// One write to the end of the file, so the lines of calls made at once do
// not mix. A log that is no regular file is passed over, as is a failed
// write: a watchdog's reboot never waits on its record.
void appendToLogFile(const std::string& line) {
  const char* name = std::getenv("KEL_POWER_LOG");
  if (name == nullptr || *name == 0) return;
  Descriptor file;
  if (OpenRegularOrNew(name, O_WRONLY | O_APPEND, file) != ERROR_SUCCESS) return;
  const std::string text = line + '\n';
  [[maybe_unused]] const ssize_t written = ::write(file.get(), text.data(), text.size());
}

void record(const std::string& line) {
  PowerLog& log = powerLog();
  {
    std::lock_guard guard(log.lock);
    log.lines.push_back(line);
    if (log.lines.size() > kKeptCalls) log.lines.pop_front();
  }
  appendToLogFile(line);
}

struct Privilege {
  const char* name;
  DWORD luid;
};
// The locally unique id Windows gives the one privilege the libraries adjust.
constexpr Privilege kPrivileges[] = {{"SeShutdownPrivilege", 19}};

const char* privilegeName(DWORD luid) {
  for (const Privilege& p : kPrivileges)
    if (p.luid == luid) return p.name;
  return "?";
}

class TokenObject final : public KernelObject {};

bool realActionsAllowed() {
  const char* allowed = std::getenv("KEL_POWER_ACTIONS");
  return allowed != nullptr && std::strcmp(allowed, "1") == 0;
}

BOOL performPowerAction(DWORD flags) {
  sync();
  if (reboot((flags & EWX_REBOOT) != 0 ? RB_AUTOBOOT : RB_POWER_OFF) == 0) return TRUE;
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

}  // namespace

std::vector<std::string> PowerCalls() {
  PowerLog& log = powerLog();
  std::lock_guard guard(log.lock);
  return {log.lines.begin(), log.lines.end()};
}

void ClearPowerCalls() {
  PowerLog& log = powerLog();
  std::lock_guard guard(log.lock);
  log.lines.clear();
}

void SetExitWindowsResult(BOOL result, DWORD error) {
  PowerLog& log = powerLog();
  std::lock_guard guard(log.lock);
  log.exitResult = result;
  log.exitError = error;
}

}  // namespace win

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(~uintptr_t{0}); }

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token) {
  char line[64];
  std::snprintf(line, sizeof line, "OpenProcessToken access=0x%X", desiredAccess);
  win::record(line);
  if (process != GetCurrentProcess() || token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = win::InsertHandle(std::make_shared<win::TokenObject>());
  return TRUE;
}

BOOL LookupPrivilegeValueA(LPCSTR, LPCSTR name, LUID* luid) {
  win::record(std::string("LookupPrivilegeValueA ") + (name ? name : "(null)"));
  for (const win::Privilege& p : win::kPrivileges) {
    if (name != nullptr && luid != nullptr && std::strcmp(p.name, name) == 0) {
      *luid = LUID{p.luid, 0};
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL, TOKEN_PRIVILEGES* newState, DWORD, TOKEN_PRIVILEGES*,
                           DWORD*) {
  if (!win::LookupHandleAs<win::TokenObject>(token) || newState == nullptr) {
    win::record("AdjustTokenPrivileges failed");
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The record has room for one privilege, which is all that is ever adjusted.
  if (newState->PrivilegeCount >= 1) {
    const LUID_AND_ATTRIBUTES& p = newState->Privileges[0];
    bool enable = (p.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    win::record(std::string(enable ? "EnablePrivilege " : "DisablePrivilege ") +
                win::privilegeName(p.Luid.LowPart));
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL ExitWindowsEx(DWORD flags, DWORD reason) {
  char line[64];
  std::snprintf(line, sizeof line, "ExitWindowsEx flags=%u reason=%u", flags, reason);
  win::record(line);
  if (win::realActionsAllowed()) return win::performPowerAction(flags);
  win::PowerLog& log = win::powerLog();
  std::lock_guard guard(log.lock);
  if (log.exitResult == FALSE) SetLastError(log.exitError);
  return log.exitResult;
}
