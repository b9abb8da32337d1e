// The PCI watchdog card: an 8254 (counter 0 divides the card's clock,
// counter 1 counts the time-out, counter 2 times the reset pulse) with
// status at offset 4, temperature at 5 and a stop/start register at 7.
#include <cmath>

#include "api.h"
#include "cards.h"
#include "irq.h"
#include "kelcommon/i8254.h"
#include "kelcommon/wdgaction.h"
#include "kelcommon/winkind.h"
#include "kelport.h"
#include "wdmio.h"
#include "win/boundary.h"
#include "win/handles.h"
#include "win/power.h"
#include "workers.h"

namespace kelport {
namespace {

using namespace kelcommon::i8254;

constexpr uint16_t kControlPort = 3;
constexpr uint16_t kStatusPort = 4;
constexpr uint16_t kTempPort = 5;
constexpr uint16_t kStopStartPort = 7;
constexpr uint16_t kInitCountsA = 0xFFFF;
constexpr uint16_t kInitCountsB = 636;
constexpr uint16_t kActionCountsB = 2860;  // counter 1's load when an action shuts down
constexpr uint32_t kNotReadyStatus = 4096;
constexpr DWORD kActionExitCode = ERROR_CANCELLED;
// Time-out counts are kept modulo 2^16; above this a count has no integer value.
constexpr double kMaxCount = 0x1p63;

// The card's 8254 sits at offsets 0-3: counters 0-2, then the control register.
void Write8254Control(int32_t card, unsigned counter, TCounterMode mode) {
  api::RelOutPortB(card, kControlPort, ControlWord(counter, mode));
}

void Write8254Count(int32_t card, unsigned counter, uint16_t count) {
  for (uint8_t b : LoadBytes(count)) api::RelOutPortB(card, static_cast<uint16_t>(counter), b);
}

TCardData& Card(int32_t card) { return *CardTable[static_cast<size_t>(card)]; }

bool WDGReady(int32_t card) {
  if (!EnsureCardOpen(card, true)) return false;
  if (!Card(card).BaseOK) api::QueryCardInfo(card, nullptr, nullptr, nullptr, nullptr);
  return Card(card).BaseOK;
}

// A time must be finite, a clock a positive finite frequency.
bool ValidTime(double ms) {
  if (std::isfinite(ms)) return true;
  SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

bool ValidClock(double MHz) {
  if (std::isfinite(MHz) && MHz > 0) return true;
  SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

DWORD WDGActionThread(int32_t card, TCardEnds since) {
  // An interrupt that arrives only after the card was closed must not act.
  if (!InterruptWait(card, 0, nullptr, since) || EndsOf(card).closes != since.closes)
    return kActionExitCode;
  const uint32_t action = Card(card).WDGAction;
  const uint32_t flags = kelcommon::WDGExitFlags(action, kelcommon::bNewerThanNT50);
  if ((action & kelcommon::wafStop) != 0) {
    api::RelInPortB(card, kStopStartPort);
  } else if (flags != 0) {
    Write8254Control(card, 1, cmSquareWave);
    Write8254Count(card, 1, kActionCountsB);
  }
  if (flags != 0) {
    kelcommon::EnablePrivilege("SeShutdownPrivilege");
    ExitWindowsEx(flags, 0);
  }
  return kActionExitCode;
}

}  // namespace
}  // namespace kelport

namespace kelport::api {

uint32_t WDGInit(int32_t card) {
  return win::GuardedLastError(0u, [&]() -> uint32_t {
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
  });
}

double WDGSetTimeout(int32_t card, double ms, double MHz) {
  return win::GuardedLastError(0.0, [&] {
    if (!WDGReady(card)) return 0.0;
    if (ms < 0 || (ms > 4800000 && MHz > 0.89) || (ms > 2060000 && MHz > 2.0)) return 0.0;
    if (!ValidTime(ms) || !ValidClock(MHz)) return 0.0;
    const double n = std::nearbyint(ms * MHz * 1000 / 65535);
    if (n >= kMaxCount) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0.0;
    }
    // Only the low 16 bits reach the counter; 0 becomes 1, the shortest
    // time-out, rather than the chip's 65536.
    uint16_t counts = static_cast<uint16_t>(static_cast<uint64_t>(n));
    if (counts == 0) counts = 1;
    TCardData& c = Card(card);
    c.WDGCountsB = counts;
    RelInPortB(card, kStopStartPort);
    Write8254Control(card, 2, cmInterruptOnTerminalCount);
    Write8254Control(card, 2, cmHardwareOneShot);
    Write8254Control(card, 0, cmRateGenerator);
    Write8254Count(card, 0, c.WDGCountsA);
    Write8254Control(card, 1, cmRateGenerator);
    Write8254Count(card, 1, counts);
    return counts / (MHz * 1000) * 65535;
  });
}

// Counter 2 times the reset pulse. Its first control word (mode 0 for 0 ms,
// else mode 1) goes out for every time; only a pulse longer than 1 ms is
// counted, and only that count needs the clock.
double WDGSetResetDuration(int32_t card, double ms, double MHz) {
  return win::GuardedLastError(0.0, [&] {
    if (!WDGReady(card) || ms < 0 || !ValidTime(ms)) return 0.0;
    if (ms > 1 && !ValidClock(MHz)) return 0.0;
    Write8254Control(card, 2, ms == 0 ? cmInterruptOnTerminalCount : cmHardwareOneShot);
    if (ms <= 1) return 0.0;
    const double n = std::nearbyint(ms * MHz * 1000);
    if (n > 65535) return 0.0;
    const uint16_t counts = n == 0 ? 1 : static_cast<uint16_t>(n);
    Write8254Control(card, 2, cmRateGenerator);
    Write8254Count(card, 2, counts);
    return counts / (MHz * 1000);
  });
}

uint32_t WDGPet(int32_t card) {
  return win::GuardedLastError(0u, [&]() -> uint32_t {
    if (!WDGReady(card)) return 0;
    Write8254Control(card, 0, cmSquareWave);
    Write8254Count(card, 0, Card(card).WDGCountsA);
    Write8254Control(card, 1, cmRateGenerator);
    Write8254Count(card, 1, Card(card).WDGCountsB);
    return KELPORT_TRUE;
  });
}

uint32_t WDGStart(int32_t card) {
  return win::GuardedLastError(0u, [&]() -> uint32_t {
    if (!WDGReady(card)) return 0;
    RelOutPortB(card, kStopStartPort, 0);
    return KELPORT_TRUE;
  });
}

uint32_t WDGStop(int32_t card) {
  return win::GuardedLastError(0u, [&]() -> uint32_t {
    if (!EnsureCardOpen(card, true)) return 0;
    RelInPortB(card, kStopStartPort);
    return KELPORT_TRUE;
  });
}

uint32_t WDGReadStatus(int32_t card) {
  return win::GuardedLastError(kNotReadyStatus, [&]() -> uint32_t {
    if (!WDGReady(card)) return kNotReadyStatus;
    return RelInPortB(card, kStatusPort);
  });
}

double WDGReadTemp(int32_t card) {
  return win::GuardedLastError(0.0, [&] {
    if (!WDGReady(card)) return 0.0;
    const uint16_t raw = RelInPortB(card, kTempPort);
    if (raw == kPortFail) return 0.0;  // a failed read is not a temperature
    return raw * 0.7333333333333333 + 7.0;
  });
}

uint32_t WDGHandleIRQ(int32_t card, uint32_t action) {
  return win::GuardedLastError(0u, [&]() -> uint32_t {
    if (action > kelcommon::wafHighest || !ValidCard(card)) {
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
    const TCardEnds since = EndsOf(card);
    auto thread = StartWorker([=] { return WDGActionThread(card, since); });
    if (!thread) {
      c.IsOpen = false;
      return 0;
    }
    // Handle values are small and never reused, so they fit the 32-bit result.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(win::InsertHandle(thread)));
  });
}

uint32_t EmergencyReboot() {
  return win::GuardedLastError(0u, [] {
    kelcommon::EnablePrivilege("SeShutdownPrivilege");
    return Bool(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0) != FALSE);
  });
}

}  // namespace kelport::api
