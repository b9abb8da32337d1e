// Card table, discovery, names, library start-up and unload.
#include "cards.h"

#include <algorithm>
#include <cstring>

#include "cardname.h"
#include "kelcommon/setupdi.h"
#include "kelcommon/winkind.h"
#include "kelport.h"
#include "win/boundary.h"
#include "win/handles.h"
#include "win/portio_driver.h"
#include "win/text.h"
#include "workers.h"

namespace kelport {

std::vector<std::unique_ptr<TCardData>> CardTable;
std::atomic<HANDLE> hCoreDevice{INVALID_HANDLE_VALUE};

namespace {

constexpr DWORD DLL_PROCESS_DETACH = 0;

void BuildCardList() {
  for (std::u16string& path : kelcommon::EnumDeviceInterfacePathsW(CardInterfaceGUID))
    CardTable.push_back(std::make_unique<TCardData>(std::move(path)));
}

void InitCards() {
  if (kelcommon::WindowsKind != 0) return;
  kelcommon::WindowsKind = kelcommon::GetWindowsKind();
  BuildCardList();
  hCoreDevice = OpenDevicePath(win::Utf8ToUtf16(kPortIoCorePath), 0);
}

void CloseCardHandle(TCardData& card) {
  std::lock_guard guard(card.hOpenLock);
  ++card.nCloses;
  HANDLE h = card.hDevice.exchange(INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// Closing every handle also ends the waits still outstanding on them; the
// close count makes every worker thread end instead of re-opening its card,
// so they can all be joined before the table goes. A caller's thread in a
// wait leaves the library's code before it goes: later waits are refused,
// and a wait that opened its card again meanwhile is closed again.
void CloseAllCards(DWORD reason) {
  if (reason != DLL_PROCESS_DETACH) return;
  for (auto& card : CardTable) {
    CloseCardHandle(*card);
    card->Waits.End([&] { CloseCardHandle(*card); }, true);
  }
  HANDLE core = hCoreDevice.exchange(INVALID_HANDLE_VALUE);
  if (core != INVALID_HANDLE_VALUE) CloseHandle(core);
}

// Copies the name as the caller's size allows: false when there is no buffer
// for it; a fault on caller memory throws (998).
bool CopyName(const std::string& name, int32_t* pNameSize, uint8_t* pName) {
  const int64_t needed = static_cast<int64_t>(name.size()) + 1;
  int64_t inSize = 0;
  if (pNameSize != nullptr) {
    // A negative size asks for the size only, like 0.
    inSize = std::max(win::LoadFromCaller(pNameSize), 0);
    win::StoreToCaller(pNameSize, static_cast<int32_t>(needed));
  }
  inSize = std::min(inSize, needed);
  if (inSize == 0) return true;
  if (pName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // A one-byte buffer gets an empty name; otherwise c_str() carries the
  // NUL, copied only when the whole name fits.
  const char* from = inSize == 1 ? "" : name.c_str();
  win::WriteToCaller(pName, from, static_cast<size_t>(inSize));
  return true;
}

// Any failure stores 0 as the size, where that can be stored.
bool QueryName(uint32_t deviceId, int32_t* pNameSize, uint8_t* pName) {
  try {
    std::optional<std::string> name = CardNameFromRegistry(deviceId);
    if (name && CopyName(*name, pNameSize, pName)) return true;
  } catch (const win::ResultError& e) {
    SetLastError(e.code);
  }
  const int32_t zero = 0;
  if (pNameSize != nullptr) win::CopyToCaller(pNameSize, &zero, sizeof zero);
  return false;
}

// Runs the start-up at load and the unload handler when the library goes;
// defined after CardTable, so it is destroyed before the table.
struct Library {
  Library() {
    OpenWorkers();
    InitCards();
  }
  ~Library() {
    CloseAllCards(DLL_PROCESS_DETACH);
    JoinWorkers();
  }
};
Library g_library;

}  // namespace

bool ValidCard(int32_t card) { return card >= 0 && static_cast<size_t>(card) < CardTable.size(); }

bool EnsureCardOpen(int32_t card, bool RequireWDG) {
  if (!ValidCard(card)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  TCardData& c = *CardTable[static_cast<size_t>(card)];
  if (c.hDevice != INVALID_HANDLE_VALUE) {
    bool ok = !RequireWDG || c.WDGOK;
    SetLastError(ok ? ERROR_ALREADY_EXISTS : ERROR_INVALID_ACCESS_TO_LOCATION);
    return ok;
  }
  if (RequireWDG) {  // a watchdog call never opens a card
    SetLastError(ERROR_INVALID_ACCESS_TO_LOCATION);
    return false;
  }
  HANDLE h = OpenDevicePath(c.SymbolicLink, FILE_FLAG_OVERLAPPED);
  if (h == INVALID_HANDLE_VALUE) return false;
  // Two threads may open the card at once: the later handle is dropped
  // rather than lost open.
  HANDLE closed = INVALID_HANDLE_VALUE;
  if (!c.hDevice.compare_exchange_strong(closed, h)) {
    CloseHandle(h);
    SetLastError(ERROR_ALREADY_EXISTS);
    return true;
  }
  c.PPISize = 3;
  return true;
}

bool CheckCoreHandle() {
  if (hCoreDevice != INVALID_HANDLE_VALUE) return true;
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

}  // namespace kelport

namespace kelport::api {

intptr_t GetNumCards() {
  return win::GuardedLastError(intptr_t{0}, [] { return static_cast<intptr_t>(CardTable.size()); });
}

uint32_t QueryCardInfo(int32_t card, uint32_t* pDeviceID, uint32_t* pBase, int32_t* pNameSize,
                       uint8_t* pName) {
  return win::GuardedLastError(0u, [&]() -> uint32_t {
    if (!EnsureCardOpen(card, false)) return 0;
    TCardData& c = *CardTable[static_cast<size_t>(card)];
    uint8_t info[8] = {};
    DWORD returned = 0;
    if (!DeviceIoControl(c.hDevice, IOCTL_PORTIO_CARD_INFO, nullptr, 0, info, sizeof info,
                         &returned, nullptr))
      return 0;
    const uint32_t deviceId =
        info[0] | (info[1] << 8) | (info[2] << 16) | (uint32_t{info[3]} << 24);
    const uint16_t base = static_cast<uint16_t>(info[4] | (info[5] << 8));
    c.Base = base;
    c.BaseOK = true;
    if (pDeviceID != nullptr) win::StoreToCaller(pDeviceID, deviceId);
    if (pBase != nullptr) win::StoreToCaller(pBase, uint32_t{base});
    if (pNameSize == nullptr && pName == nullptr) return KELPORT_TRUE;
    return Bool(QueryName(deviceId, pNameSize, pName));
  });
}

uint32_t QueryBARBase(int32_t card, uint32_t BAR, uint32_t* pBase) {
  return win::GuardedLastError(0u, [&]() -> uint32_t {
    if (pBase == nullptr) {
      SetLastError(ERROR_INVALID_ACCESS);
      return 0;
    }
    if (BAR > 5) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (!EnsureCardOpen(card, false)) return 0;
    uint32_t base = 0;
    DWORD returned = 0;
    if (!DeviceIoControl(CardTable[static_cast<size_t>(card)]->hDevice, IOCTL_PORTIO_BAR_BASE, &BAR,
                         sizeof BAR, &base, sizeof base, &returned, nullptr))
      return 0;
    win::StoreToCaller(pBase, base);
    return KELPORT_TRUE;
  });
}

uint32_t CloseCard(int32_t card) {
  return win::GuardedLastError(0u, [&]() -> uint32_t {
    if (!ValidCard(card)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    TCardData& c = *CardTable[static_cast<size_t>(card)];
    std::lock_guard guard(c.hOpenLock);
    ++c.nCloses;
    if (c.hDevice == INVALID_HANDLE_VALUE) {
      SetLastError(ERROR_SUCCESS);
      return 1;
    }
    // End the outstanding wait before its handle goes.
    if (c.IsOpen)
      DeviceIoControl(c.hDevice, IOCTL_PORTIO_ABORT_WAIT, nullptr, 0, nullptr, 0, nullptr, nullptr);
    CloseHandle(c.hDevice.exchange(INVALID_HANDLE_VALUE));
    c.WDGOK = false;
    return 1;
  });
}

}  // namespace kelport::api
