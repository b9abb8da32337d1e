// The card layer: the process-wide card table, filled once at load, and the
// checks every card call starts with.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelcommon/slot_waits.h"
#include "kelport.h"
#include "win/base.h"

namespace kelport {

// Fields are atomic because the callback and watchdog-action threads use
// the record while the program calls in on other threads.
struct TCardData {
  explicit TCardData(std::u16string link) : SymbolicLink(std::move(link)) {}

  const std::u16string SymbolicLink;
  std::atomic<HANDLE> hDevice{INVALID_HANDLE_VALUE};
  std::atomic<uint16_t> Base{0};
  std::atomic<bool> BaseOK{false};
  std::atomic<bool> WDGOK{false};
  std::atomic<uint16_t> WDGCountsA{0};
  std::atomic<uint16_t> WDGCountsB{0};
  std::atomic<bool> IsOpen{false};
  std::atomic<uint32_t> WDGAction{0};
  std::atomic<uint32_t> PPISize{0};
  // Counts the closes. A worker thread remembers it when started and ends
  // once it changes, so it can never re-open a card that was closed under it.
  std::atomic<uint32_t> nCloses{0};
  // Counts the aborts, before each is sent: a worker whose wait reached the
  // driver only after the abort went through sees it here instead.
  std::atomic<uint32_t> nAborts{0};
  // Orders opening and issuing a wait against CloseCard.
  std::mutex hOpenLock;
  // The interrupt waits in progress, the callback threads' among them.
  kelcommon::TSlotWaits Waits;
};

extern std::vector<std::unique_ptr<TCardData>> CardTable;
extern std::atomic<HANDLE> hCoreDevice;

// The true and false of the card, interrupt and watchdog calls.
inline uint32_t Bool(bool ok) { return ok ? KELPORT_TRUE : 0; }

bool ValidCard(int32_t card);
// True when the card's device is open (opening it unless RequireWDG); last
// error 183 when it was already open.
bool EnsureCardOpen(int32_t card, bool RequireWDG);
bool CheckCoreHandle();
// Opens a device path for read and write, shared; flags as CreateFileW takes them.
HANDLE OpenDevicePath(const std::u16string& path, DWORD flags);

}  // namespace kelport
