// The PCI watchdog card: an 8254 (counter 0 divides the card's clock,
// counter 1 counts the time-out, counter 2 times the reset pulse) with
// status at offset 4, temperature at 5 and a stop/start register at 7.
#include <cmath>

#include "cards.h"
#include "irq.h"
#include "kelport.h"
#include "wdgaction.h"
#include "wdmio.h"
#include "win/handles.h"
#include "win/power.h"
#include "winkind.h"
#include "workers.h"

namespace kelport::api {
uint16_t RelInPortB(int32_t card, uint16_t offset);
uint16_t RelOutPortB(int32_t card, uint16_t offset, uint8_t value);
uint32_t QueryCardInfo(int32_t card, uint32_t* pDeviceID, uint32_t* pBase, int32_t* pNameSize,
                       uint8_t* pName);
}  // namespace kelport::api

namespace kelport {
namespace {

constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr uint16_t kStatusPort = 4;
constexpr uint16_t kTempPort = 5;
constexpr uint16_t kStopStartPort = 7;
constexpr uint16_t kInitCountsA = 0xFFFF;
constexpr uint16_t kInitCountsB = 636;
constexpr uint16_t kActionCountsB = 2860;  // counter 1's load when an action shuts down
constexpr uint32_t kNotReadyStatus = 4096;
constexpr DWORD kActionExitCode = 1223;  // ERROR_CANCELLED
// Time-out counts are kept modulo 2^16; above this a count has no integer value.
constexpr double kMaxCount = 0x1p63;

void Write8254Control(int32_t card, unsigned counter, unsigned mode) {
  // Read/load low then high byte, binary counting.
  api::RelOutPortB(card, 3, static_cast<uint8_t>((counter << 6) | 0x30 | (mode << 1)));
}

void Write8254Count(int32_t card, unsigned counter, uint16_t count) {
  api::RelOutPortB(card, static_cast<uint16_t>(counter), static_cast<uint8_t>(count));
  api::RelOutPortB(card, static_cast<uint16_t>(counter), static_cast<uint8_t>(count >> 8));
}

TCardData& Card(int32_t card) { return *CardTable[static_cast<size_t>(card)]; }

bool WDGReady(int32_t card) {
  if (!EnsureCardOpen(card, true)) return false;
  if (!Card(card).BaseOK) api::QueryCardInfo(card, nullptr, nullptr, nullptr, nullptr);
  return Card(card).BaseOK;
}

// A clock must be a positive finite frequency and a time finite.
bool ValidTiming(double ms, double MHz) {
  if (std::isfinite(ms) && std::isfinite(MHz) && MHz > 0) return true;
  SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

void EnablePrivilege(const char* name) {
  if (WindowsKind != 3 && WindowsKind != 4) return;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  LookupPrivilegeValueA(nullptr, name, &privileges.Privileges[0].Luid);
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return;
  AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  CloseHandle(token);
}

DWORD WDGActionThread(int32_t card, uint32_t closes) {
  // An interrupt that arrives only after the card was closed must not act.
  if (!InterruptWait(card, 0, nullptr, closes) || ClosesOf(card) != closes) return kActionExitCode;
  const uint32_t action = Card(card).WDGAction;
  const uint32_t flags = WDGExitFlags(action, bNewerThanNT50);
  if ((action & wafStop) != 0) {
    api::RelInPortB(card, kStopStartPort);
  } else if (flags != 0) {
    Write8254Control(card, 1, 3);
    Write8254Count(card, 1, kActionCountsB);
  }
  if (flags != 0) {
    EnablePrivilege("SeShutdownPrivilege");
    ExitWindowsEx(flags, 0);
  }
  return kActionExitCode;
}

}  // namespace
}  // namespace kelport

namespace kelport::api {

uint32_t WDGInit(int32_t card) {
  if (!ValidCard(card)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  TCardData& c = Card(card);
  if (!c.BaseOK) QueryCardInfo(card, nullptr, nullptr, nullptr, nullptr);
  if (!c.BaseOK) return 0;
  c.WDGOK = true;
  c.WDGCountsA = kInitCountsA;
  c.WDGCountsB = kInitCountsB;
  return KELPORT_TRUE;
}

double WDGSetTimeout(int32_t card, double ms, double MHz) {
  if (!WDGReady(card)) return 0.0;
  if (ms < 0 || (ms > 4800000 && MHz > 0.89) || (ms > 2060000 && MHz > 2.0)) return 0.0;
  if (!ValidTiming(ms, MHz)) return 0.0;
  const double n = std::nearbyint(ms * MHz * 1000 / 65535);
  if (n >= kMaxCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0.0;
  }
  // Only the low 16 bits reach the counter; 0 would never expire.
  uint16_t counts = static_cast<uint16_t>(static_cast<uint64_t>(n));
  if (counts == 0) counts = 1;
  TCardData& c = Card(card);
  c.WDGCountsB = counts;
  RelInPortB(card, kStopStartPort);
  Write8254Control(card, 2, 0);
  Write8254Control(card, 2, 1);
  Write8254Control(card, 0, 2);
  Write8254Count(card, 0, c.WDGCountsA);
  Write8254Control(card, 1, 2);
  Write8254Count(card, 1, counts);
  return counts / (MHz * 1000) * 65535;
}

double WDGSetResetDuration(int32_t card, double ms, double MHz) {
  if (!WDGReady(card) || ms < 0 || !ValidTiming(ms, MHz)) return 0.0;
  Write8254Control(card, 2, ms == 0 ? 0 : 1);
  if (ms <= 1) return 0.0;
  const double n = std::nearbyint(ms * MHz * 1000);
  if (n > 65535) return 0.0;
  const uint16_t counts = n == 0 ? 1 : static_cast<uint16_t>(n);
  Write8254Control(card, 2, 2);
  Write8254Count(card, 2, counts);
  return counts / (MHz * 1000);
}

uint32_t WDGPet(int32_t card) {
  if (!WDGReady(card)) return 0;
  Write8254Control(card, 0, 3);
  Write8254Count(card, 0, Card(card).WDGCountsA);
  Write8254Control(card, 1, 2);
  Write8254Count(card, 1, Card(card).WDGCountsB);
  return KELPORT_TRUE;
}

uint32_t WDGStart(int32_t card) {
  if (!WDGReady(card)) return 0;
  RelOutPortB(card, kStopStartPort, 0);
  return KELPORT_TRUE;
}

uint32_t WDGStop(int32_t card) {
  if (!EnsureCardOpen(card, true)) return 0;
  RelInPortB(card, kStopStartPort);
  return KELPORT_TRUE;
}

uint32_t WDGReadStatus(int32_t card) {
  if (!WDGReady(card)) return kNotReadyStatus;
  return RelInPortB(card, kStatusPort);
}

double WDGReadTemp(int32_t card) {
  if (!WDGReady(card)) return 0.0;
  const uint16_t raw = RelInPortB(card, kTempPort);
  if (raw == kPortFail) return 0.0;  // a failed read is not a temperature
  return raw * 0.7333333333333333 + 7.0;
}

uint32_t WDGHandleIRQ(int32_t card, uint32_t action) {
  if (action > wafHighest || !ValidCard(card)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  TCardData& c = Card(card);
  if (c.IsOpen) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return 0;
  }
  if (!WDGReady(card)) return 0;
  c.IsOpen = true;
  c.WDGAction = action;
  const uint32_t closes = ClosesOf(card);
  auto thread = StartWorker([=] { return WDGActionThread(card, closes); });
  if (!thread) {
    c.IsOpen = false;
    return 0;
  }
  // Handle values are small and never reused, so they fit the 32-bit result.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(win::InsertHandle(thread)));
}

uint32_t EmergencyReboot() {
  EnablePrivilege("SeShutdownPrivilege");
  return Bool(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0) != FALSE);
}

}  // namespace kelport::api
