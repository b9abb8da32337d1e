/*
 * Implements the simulated port-I/O driver: a core device plus numbered card devices, each opened
 * by path. Every IOCTL goes through Serve under the driver lock, where it is logged, may be failed
 * once by a queued fault, and is otherwise served against a 64 KiB port array, per-port byte FIFOs
 * and the cards' Read and Write hooks. An IRQ wait either completes at once from a fault or
 * script, or stays pending until FireInterrupt, a cancel, an abort or Reset completes it.
 * Completion callbacks always run after the lock is released. The free functions at the end give
 * tests locked set-up and inspection, and HoldWaits and ReleaseWaits stop incoming waits at a
 * door.
 */
#include "kelsim/portio.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "kelsim/watchdog_card.h"
#include "machine_state.h"
#include "port_driver.h"

namespace kelsim::portio {
namespace {

// A card path is this prefix, the card number in decimal, then the suffix; CardPath builds it and
// CardOfPath parses it back.
constexpr std::string_view kCardPathPrefix = "\\\\?\\pci#kelport_card_";
constexpr std::string_view kCardPathSuffix = "#{e77894a2-697f-11d0-958e-af1fdadb2f1b}";
// A value no card index can take, returned when a path names no card.
constexpr int kNoCard = -2;

// Little-endian read of `width` bytes starting at `at`: bytes {0x34, 0x12} with width 2 give
// 0x1234.
uint32_t getLe(std::span<const uint8_t> bytes, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint32_t{bytes[at + i]} << (8 * i);
  return v;
}

// Inverse of getLe; bits above the width are dropped, so 0x12345678 with width 2 stores 0x78 then
// 0x56.
void putLe(std::span<uint8_t> bytes, size_t at, size_t width, uint32_t v) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool validWidth(uint8_t width) { return width == 1 || width == 2 || width == 4; }

// A completion to run once the driver's lock is released: it wakes the
// waiting caller, which may at once issue the next request.
struct Completion {
  win::IoCompletion done;
  bool ok;
  uint32_t returned;
  uint32_t error;
};

// The port driver of the single process-wide machine.
PortDriver& driver() { return TheMachine().ports; }

class PortFile final : public win::DeviceFile {
 public:
  explicit PortFile(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  bool IoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out, DWORD& returned,
                 DWORD& error, const win::IoRequest&) override {
    return driver().Serve(slot_, code, in, out, returned, error);
  }
  // Only an IRQ wait on a card file is handled asynchronously here; the core device and every
  // other code go to the base DeviceFile handling.
  bool IoControlOverlapped(DWORD code, std::span<const BYTE> in, std::span<BYTE> out,
                           const win::IoRequest& io, win::IoCompletion done) override {
    if (code == IOCTL_PORTIO_IRQ_WAIT && slot_)
      return driver().StartWait(slot_, this, io, out, std::move(done));
    return DeviceFile::IoControlOverlapped(code, in, out, io, std::move(done));
  }
  // Completes this file's pending waits whose request is marked cancelled, with no records and
  // ERROR_OPERATION_ABORTED.
  void CancelIo() override {
    driver().Complete([this](const PendingWait& w) { return w.file == this && w.io->Cancelled(); },
                      {}, ERROR_OPERATION_ABORTED);
  }

 private:
  const std::shared_ptr<Slot> slot_;  // null for the core device
};

}  // namespace

Card::~Card() = default;
// A plain card answers a read with the latched byte, which is the last value stored in the port
// array, and ignores writes.
uint8_t Card::Read(uint16_t, uint8_t latch) { return latch; }
void Card::Write(uint16_t, uint8_t) {}

// Only the card interface class lists paths, one per current slot in index order.
std::vector<std::string> PortDriver::InterfacePaths(const GUID& interfaceClass) {
  std::vector<std::string> paths;
  if (interfaceClass != CardInterfaceGUID) return paths;
  std::lock_guard guard(lock);
  for (size_t i = 0; i < cards.size(); ++i) paths.push_back(CardPath(static_cast<int>(i)));
  return paths;
}

int PortDriver::CardOfPath(std::string_view path) const {
  if (!path.starts_with(kCardPathPrefix) || !path.ends_with(kCardPathSuffix)) return kNoCard;
  std::string_view number = path.substr(kCardPathPrefix.size());
  number.remove_suffix(kCardPathSuffix.size());
  int card = 0;
  for (char c : number) {
    // The card > 100000 test stops the number before multiplying could overflow. Leading zeros are
    // accepted, so "007" gives 7.
    if (c < '0' || c > '9' || card > 100000) return kNoCard;
    card = card * 10 + (c - '0');
  }
  // An empty number, or one at or past the current card count, names no card: "3" with two cards
  // gives kNoCard.
  return number.empty() || card >= static_cast<int>(cards.size()) ? kNoCard : card;
}

bool PortDriver::Owns(std::string_view path) const {
  // Matching on the prefix alone means malformed card paths are still claimed, and Open then
  // answers ERROR_FILE_NOT_FOUND.
  return path == kPortIoCorePath || path.starts_with(kCardPathPrefix);
}

DWORD PortDriver::Open(std::string_view path, DWORD, DWORD,
                       std::shared_ptr<win::DeviceFile>& file) {
  std::lock_guard guard(lock);
  if (path == kPortIoCorePath) {
    // A configured open error is returned in place of a file, until it is set back to 0.
    if (coreOpenError != 0) return coreOpenError;
    file = std::make_shared<PortFile>(nullptr);
    return ERROR_SUCCESS;
  }
  const int card = CardOfPath(path);
  if (card == kNoCard) return ERROR_FILE_NOT_FOUND;
  const auto& slot = cards[static_cast<size_t>(card)];
  if (slot->openError != 0) return slot->openError;
  file = std::make_shared<PortFile>(slot);
  return ERROR_SUCCESS;
}

int PortDriver::Add(std::shared_ptr<Card> card) {
  std::lock_guard guard(lock);
  // The number is the slot's index; Reset empties the list, so numbering starts again at 0.
  const int number = static_cast<int>(cards.size());
  cards.push_back(std::make_shared<Slot>(Slot{.number = number, .card = std::move(card)}));
  return number;
}

void PortDriver::Reset() {
  // Complete takes the lock itself and runs the aborted waits' callbacks unlocked, so it must come
  // before the guard below.
  Complete([](const PendingWait&) { return true; }, {}, ERROR_OPERATION_ABORTED);
  std::lock_guard guard(lock);
  // Files still open keep their slots, so marking them removed makes their later requests fail
  // with ERROR_DEVICE_NOT_CONNECTED, and it wakes waits held at the door.
  for (const auto& slot : cards) slot->removed = true;
  waitsChanged.notify_all();
  cards.clear();
  coreOpenError = 0;
  ports.fill(0);
  fifos.clear();
  faults.clear();
  requests.clear();
  accesses.clear();
}

// Throws std::out_of_range for a card number that does not exist.
Slot& PortDriver::SlotAt(int card) { return *cards.at(static_cast<size_t>(card)); }

Card* PortDriver::CardAtPort(uint16_t port, uint16_t& offset) {
  for (const auto& slot : cards) {
    // Unsigned wrap makes a port below the base a large offset, so the check matches only ports
    // from the base upward. The first card in slot order that decodes the port wins.
    offset = static_cast<uint16_t>(port - slot->card->Base());
    if (offset < slot->card->DecodedPorts()) return slot->card.get();
  }
  return nullptr;
}

uint32_t PortDriver::ReadPort(uint16_t port, uint8_t width) {
  uint32_t v = 0;
  for (uint8_t i = 0; i < width; ++i) {
    // Each byte of a wide access is taken separately and wraps from 0xFFFF to 0, so cards see
    // byte-wide reads. The whole access is logged as one entry.
    const auto p = static_cast<uint16_t>(port + i);
    uint16_t offset = 0;
    Card* card = CardAtPort(p, offset);
    const uint8_t byte = card != nullptr ? card->Read(offset, ports[p]) : ports[p];
    v |= uint32_t{byte} << (8 * i);
  }
  accesses.push_back({false, port, width, v});
  return v;
}

void PortDriver::WritePort(uint16_t port, uint8_t width, uint32_t value) {
  // Logged once before any byte is latched; each byte is then stored in the array and passed to
  // the decoding card, if any.
  accesses.push_back({true, port, width, value});
  for (uint8_t i = 0; i < width; ++i) {
    const auto p = static_cast<uint16_t>(port + i);
    ports[p] = static_cast<uint8_t>(value >> (8 * i));
    uint16_t offset = 0;
    if (Card* card = CardAtPort(p, offset)) card->Write(offset, ports[p]);
  }
}

uint32_t PortDriver::ServePorts(uint16_t base, uint32_t code, std::span<const uint8_t> in,
                                std::span<uint8_t> out, DWORD& returned) {
  // Multi-write needs 4 header bytes (a port offset in bytes 0-1, the count in byte 3); the other
  // codes need 8, with the value in bytes 4-7. The offset is added to base with 16-bit wrap.
  size_t header = code == IOCTL_PORTIO_MULTI_WRITE ? 4 : 8;
  if (in.size() < header) return ERROR_INVALID_PARAMETER;
  uint16_t port = static_cast<uint16_t>(base + getLe(in, 0, 2));
  uint8_t width = in[3];
  if (code == IOCTL_PORTIO_MULTI_WRITE) {
    // For multi-write, byte 3 is a byte count rather than a width: each following byte is written
    // to the same port one at a time, and the input is echoed back, cut to the size of `out`.
    if (in.size() < 4u + width) return ERROR_INVALID_PARAMETER;
    for (size_t i = 0; i < width; ++i) WritePort(port, 1, in[4 + i]);
    returned = static_cast<DWORD>(std::min(out.size(), in.size()));
    std::copy_n(in.begin(), returned, out.begin());
    return ERROR_SUCCESS;
  }
  if (!validWidth(width)) return ERROR_INVALID_PARAMETER;
  // Fills `out` in whole width-sized units. A FIFO created by PushFifo for this port takes over
  // the port: its bytes are read instead of the card or array, 0 once it is empty, and each unit
  // is logged as a read.
  if (code == IOCTL_PORTIO_BLOCK_READ) {
    auto fifo = fifos.find(port);
    for (size_t at = 0; at + width <= out.size(); at += width) {
      if (fifo == fifos.end()) {
        putLe(out, at, width, ReadPort(port, width));
        continue;
      }
      for (size_t i = 0; i < width; ++i) {
        out[at + i] = fifo->second.empty() ? 0 : fifo->second.front();
        if (!fifo->second.empty()) fifo->second.pop_front();
      }
      accesses.push_back({false, port, width, getLe(out, at, width)});
    }
    // Rounds down to whole units: 7 output bytes at width 2 give 3 units, so 6 bytes are returned.
    returned = static_cast<DWORD>(out.size() / width * width);
    return ERROR_SUCCESS;
  }
  // The reply echoes the 8-byte request. A read puts the value read in bytes 4-7; otherwise the
  // value in bytes 4-7 of the input is written.
  if (out.size() < 8) return ERROR_INSUFFICIENT_BUFFER;
  std::array<uint8_t, 8> reply{};
  std::copy_n(in.begin(), 8, reply.begin());
  if (code == IOCTL_PORTIO_PORT_READ) {
    putLe(reply, 4, 4, ReadPort(port, width));
  } else {
    WritePort(port, width, getLe(in, 4, width));
  }
  std::copy(reply.begin(), reply.end(), out.begin());
  returned = 8;
  return ERROR_SUCCESS;
}

uint32_t PortDriver::ServeCard(Slot& s, uint32_t code, std::span<const uint8_t> in,
                               std::span<uint8_t> out, DWORD& returned) {
  switch (code) {
    case IOCTL_PORTIO_CARD_INFO:
      if (out.size() < 8) return ERROR_INSUFFICIENT_BUFFER;
      putLe(out, 0, 4, s.card->Id());
      putLe(out, 4, 4, s.card->Base());
      returned = 8;
      return ERROR_SUCCESS;
    case IOCTL_PORTIO_BAR_BASE:
      if (in.size() < 4 || out.size() < 4) return ERROR_INSUFFICIENT_BUFFER;
      // Only BAR indexes 0 through 5 exist.
      if (getLe(in, 0, 4) > 5) return ERROR_INVALID_PARAMETER;
      putLe(out, 0, 4, s.bars[getLe(in, 0, 4)]);
      returned = 4;
      return ERROR_SUCCESS;
    case IOCTL_PORTIO_COS_SCHEME: {
      if (in.size() < 4 || out.size() < 4) return ERROR_INSUFFICIENT_BUFFER;
      auto size = s.recordSizes.find(getLe(in, 0, 4));
      // A scheme with no configured record size reports 3.
      putLe(out, 0, 4, size == s.recordSizes.end() ? 3 : size->second);
      returned = 4;
      return ERROR_SUCCESS;
    }
    case IOCTL_PORTIO_POLL_IRQ:
      // Answers with whatever SetPollResult last set, 0 by default.
      return s.pollError;
    case IOCTL_PORTIO_FORGET:
    case IOCTL_PORTIO_ABORT_WAIT:  // the waits themselves are completed by the caller of ServeCard
      return ERROR_SUCCESS;
    default:
      // Port offsets on a card file are relative to the card's base.
      return ServePorts(s.card->Base(), code, in, out, returned);
  }
}

bool PortDriver::Serve(const std::shared_ptr<Slot>& slot, uint32_t code,
                       std::span<const uint8_t> in, std::span<uint8_t> out, DWORD& returned,
                       DWORD& error) {
  // `in` and `out` may share memory: work on a copy of the input.
  std::vector<uint8_t> input(in.begin(), in.end());
  const int card = slot ? slot->number : kCore;
  returned = 0;
  {
    std::lock_guard guard(lock);
    if (slot && slot->removed) {
      error = ERROR_DEVICE_NOT_CONNECTED;
      return false;
    }
    requests.push_back({card, code, input, static_cast<uint32_t>(out.size())});
    auto fault = faults.find({card, code});
    if (fault != faults.end()) {
      error = fault->second;
      faults.erase(fault);
      return false;
    }
    const bool portCode = code == IOCTL_PORTIO_PORT_READ || code == IOCTL_PORTIO_BLOCK_READ ||
                          code == IOCTL_PORTIO_PORT_WRITE;
    if (!slot) {
      // The core device serves only port read, block read and port write, at absolute ports; every
      // other code, multi-write included, gives ERROR_INVALID_FUNCTION.
      error = portCode ? ServePorts(0, code, input, out, returned) : ERROR_INVALID_FUNCTION;
    } else {
      error = ServeCard(*slot, code, input, out, returned);
    }
  }
  // After a successful abort, every pending wait of this slot completes. This happens after the
  // lock is dropped, because Complete takes it itself.
  if (error == ERROR_SUCCESS && code == IOCTL_PORTIO_ABORT_WAIT)
    Complete([&](const PendingWait& w) { return w.slot == slot; }, {}, ERROR_OPERATION_ABORTED);
  return error == ERROR_SUCCESS;
}

bool PortDriver::StartWait(const std::shared_ptr<Slot>& slot, const void* file,
                           const win::IoRequest& io, std::span<uint8_t> out,
                           win::IoCompletion done) {
  std::unique_lock guard(lock);
  // A held wait stops here first; only after release are its removed and cancelled states checked.
  AwaitDoor(guard, *slot);
  std::optional<WaitScript> now;
  // The checks run in order: removed, cancelled, then a logged request answered by a fault, else
  // by the next script. Removed and cancelled waits are not logged.
  if (slot->removed) {
    now = WaitScript{ERROR_DEVICE_NOT_CONNECTED, {}};
  } else if (io.Cancelled()) {
    now = WaitScript{ERROR_OPERATION_ABORTED, {}};
  } else {
    requests.push_back(
        {slot->number, IOCTL_PORTIO_IRQ_WAIT, {}, static_cast<uint32_t>(out.size())});
    auto fault = faults.find({slot->number, IOCTL_PORTIO_IRQ_WAIT});
    if (fault != faults.end()) {
      now = WaitScript{fault->second, {}};
      faults.erase(fault);
    } else if (!slot->scripts.empty()) {
      now = std::move(slot->scripts.front());
      slot->scripts.pop_front();
    }
  }
  // With no immediate answer the wait is left pending; the notify lets WaitForPending see it.
  if (!now) {
    pending.push_back({slot, file, &io, out, std::move(done)});
    waitsChanged.notify_all();
    return true;
  }
  guard.unlock();
  // An immediate answer copies as many records as fit in `out`. Its callback runs unlocked, and
  // StartWait returns false because nothing is pending.
  size_t n = std::min(now->records.size(), out.size());
  std::copy_n(now->records.begin(), n, out.begin());
  done(now->error == 0, static_cast<uint32_t>(n), now->error);
  return false;
}

// The released wait goes on under the same hold of the lock, so the
// release that sees it leave the door finds it pending.
void PortDriver::AwaitDoor(std::unique_lock<std::mutex>& guard, Slot& slot) {
  // Each held wait is counted and announced for WaitForHeld. It resumes when the hold is lifted or
  // the card is removed, and the count drops again so ReleaseWaits can return.
  if (!slot.holdWaits) return;
  ++slot.heldWaits;
  waitsChanged.notify_all();
  waitsChanged.wait(guard, [&] { return !slot.holdWaits || slot.removed; });
  --slot.heldWaits;
  waitsChanged.notify_all();
}

int PortDriver::Complete(const std::function<bool(const PendingWait&)>& which,
                         const std::vector<uint8_t>& records, uint32_t error) {
  std::vector<Completion> ready;
  {
    std::lock_guard guard(lock);
    // The stable partition keeps unmatched waits at the front in their original order: for pending
    // A (card 0), B (card 1), C (card 0) completed for card 0, B stays, and A then C are
    // completed.
    auto keep = std::stable_partition(pending.begin(), pending.end(),
                                      [&](const PendingWait& w) { return !which(w); });
    for (auto it = keep; it != pending.end(); ++it) {
      // Each wait gets as many records as fit its buffer. The callbacks are collected and run only
      // after the lock is released, and the return value counts them.
      size_t n = std::min(records.size(), it->out.size());
      std::copy_n(records.begin(), n, it->out.begin());
      ready.push_back({std::move(it->done), error == 0, static_cast<uint32_t>(n), error});
    }
    pending.erase(keep, pending.end());
    waitsChanged.notify_all();
  }
  for (Completion& c : ready) c.done(c.ok, c.returned, c.error);
  return static_cast<int>(ready.size());
}

namespace {

// The driver with its lock held, for the set-up and inspection calls.
template <class F>
auto Locked(F&& f) {
  PortDriver& d = driver();
  std::lock_guard guard(d.lock);
  return f(d);
}

std::function<bool(const PendingWait&)> WaitsOf(int card) {
  // Matches waits by card number.
  return [card](const PendingWait& w) { return w.slot->number == card; };
}

}  // namespace

int AddCard(std::shared_ptr<Card> card) { return driver().Add(std::move(card)); }

int AddCard(uint32_t deviceId, uint16_t base, Model model) {
  // Model::wdg makes a watchdog card; every other model makes a plain Card.
  if (model == Model::wdg) return AddCard(std::make_shared<WatchdogCard>(deviceId, base));
  return AddCard(std::make_shared<Card>(deviceId, base));
}

std::shared_ptr<Card> CardAt(int card) {
  return Locked([&](PortDriver& d) { return d.SlotAt(card).card; });
}

std::string CardPath(int card) {
  return std::string(kCardPathPrefix) + std::to_string(card) + std::string(kCardPathSuffix);
}

void SetBar(int card, uint32_t bar, uint32_t value) {
  // Throws std::out_of_range for an unknown card or a bar above 5.
  Locked([&](PortDriver& d) { d.SlotAt(card).bars.at(bar) = value; });
}

void SetOpenError(int card, uint32_t error) {
  // kCore selects the core device's open error instead of a card's.
  Locked([&](PortDriver& d) { (card == kCore ? d.coreOpenError : d.SlotAt(card).openError) = error; });
}

void SetPort(uint16_t port, uint32_t value, uint8_t width) {
  // The width is cut at the top of port space (port 0xFFFF with width 4 sets one byte). The array
  // is set directly, with no card notified and nothing logged.
  Locked([&](PortDriver& d) { putLe(d.ports, port, std::min<size_t>(width, 0x10000 - port), value); });
}

uint32_t Port(uint16_t port, uint8_t width) {
  // Reads the array directly with the same clipping; card Read hooks are not called and nothing is
  // logged.
  return Locked(
      [&](PortDriver& d) { return getLe(d.ports, port, std::min<size_t>(width, 0x10000 - port)); });
}

void PushFifo(uint16_t port, const std::vector<uint8_t>& bytes) {
  // The first push creates the port's FIFO, and from then on block reads of that port take from
  // it.
  Locked([&](PortDriver& d) { d.fifos[port].insert(d.fifos[port].end(), bytes.begin(), bytes.end()); });
}

WatchdogState Watchdog(int card) {
  return Locked([&](PortDriver& d) {
    // The reference dynamic_cast throws std::bad_cast when the card is not a WatchdogCard.
    return dynamic_cast<const WatchdogCard&>(*d.SlotAt(card).card).State();
  });
}

void FailNext(int card, uint32_t code, uint32_t error) {
  // One-shot: a second call for the same card and code replaces the error, and the next matching
  // Serve or StartWait uses it up.
  Locked([&](PortDriver& d) { d.faults[{card, code}] = error; });
}

void SetPollResult(int card, uint32_t error) {
  Locked([&](PortDriver& d) { d.SlotAt(card).pollError = error; });
}

void SetCosRecordSize(int card, uint32_t scheme, uint32_t recordSize) {
  Locked([&](PortDriver& d) { d.SlotAt(card).recordSizes[scheme] = recordSize; });
}

void ScriptNextWait(int card, WaitScript script) {
  // Scripts answer later waits in the order they were queued, one script per wait.
  Locked([&](PortDriver& d) { d.SlotAt(card).scripts.push_back(std::move(script)); });
}

int FireInterrupt(int card, const std::vector<uint8_t>& records, uint32_t error) {
  // Returns how many waits were completed, 0 when none of this card's waits are pending.
  return driver().Complete(WaitsOf(card), records, error);
}

int PendingWaits(int card) {
  return Locked([&](PortDriver& d) {
    return static_cast<int>(std::count_if(d.pending.begin(), d.pending.end(), WaitsOf(card)));
  });
}

bool WaitForPending(int card, int count, uint32_t timeoutMs) {
  PortDriver& d = driver();
  std::unique_lock guard(d.lock);
  // The count is rechecked under the lock at each change; false means the timeout passed first.
  return d.waitsChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
    return std::count_if(d.pending.begin(), d.pending.end(), WaitsOf(card)) >= count;
  });
}

void HoldWaits(int card) {
  // Only waits that arrive later stop at the door; waits already pending are unaffected.
  Locked([&](PortDriver& d) { d.SlotAt(card).holdWaits = true; });
}

bool WaitForHeld(int card, int count, uint32_t timeoutMs) {
  PortDriver& d = driver();
  std::unique_lock guard(d.lock);
  // at throws for an unknown card. The copied shared_ptr keeps the slot alive even if Reset
  // empties cards meanwhile.
  const std::shared_ptr<Slot> slot = d.cards.at(static_cast<size_t>(card));
  return d.waitsChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                 [&] { return slot->heldWaits >= count; });
}

void ReleaseWaits(int card) {
  PortDriver& d = driver();
  std::unique_lock guard(d.lock);
  const std::shared_ptr<Slot> slot = d.cards.at(static_cast<size_t>(card));
  // Lifts the hold, then blocks until every held wait has left the door, so on return those waits
  // have completed or are pending.
  slot->holdWaits = false;
  d.waitsChanged.notify_all();
  d.waitsChanged.wait(guard, [&] { return slot->heldWaits == 0; });
}

std::vector<Request> Requests() {
  // Returns a copy, taken under the lock.
  return Locked([](PortDriver& d) { return d.requests; });
}

std::vector<PortAccess> PortAccesses() {
  return Locked([](PortDriver& d) { return d.accesses; });
}

void ClearLogs() {
  // Only the two logs are cleared; ports, FIFOs, faults and scripts stay.
  Locked([](PortDriver& d) {
    d.requests.clear();
    d.accesses.clear();
  });
}

}  // namespace kelsim::portio
