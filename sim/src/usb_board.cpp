// The board firmware model: control-request table, bulk endpoint queues,
// request log and fault injection. Handlers and hooks run without the board
// lock held, so a model may call any board method from them.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <utility>

#include "kelsim/usb.h"
#include "win/text.h"

namespace kelsim {
namespace {

// Standard GET_DESCRIPTOR and the vendor product-name request share the value 6. Control keeps
// them apart by request type, sending type 0 to Standard and type 2 to the handler table.
constexpr uint8_t kReqGetDescriptor = 6;
constexpr uint8_t kReqProductName = 0x06;
constexpr uint8_t kReqFirmware20 = 0xA3;
constexpr uint8_t kReqPnpData = 0x3F;
// The PnP request must ask for exactly this many bytes, and the default record is this long.
constexpr uint16_t kPnpBytes = 15;
constexpr uint16_t kFirmware20Bytes = 3;
// A string descriptor's length is one byte: 2 header bytes and 126 characters.
constexpr size_t kMaxNameChars = 126;

// Standard serves this for any device-descriptor request until SetDeviceDescriptor replaces it;
// only the product ID, at bytes 10 and 11 low byte first, varies by board.
std::vector<uint8_t> DefaultDeviceDescriptor(uint16_t pid) {
  return {18,   1,    0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, 0x00, 0x00,  // idVendor 0
          static_cast<uint8_t>(pid), static_cast<uint8_t>(pid >> 8),
          0x00, 0x01, 1,    2,    3,    1};
}

// 0x8041 gives "Board 8041": a 16-bit ID never needs more than four hex digits, so the text fits
// the buffer.
std::string DefaultName(uint16_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "Board %04X", pid);
  return text;
}

// Recorded in every log entry, so a test can tell which thread issued a request.
uint32_t ThreadId() { return static_cast<uint32_t>(gettid()); }

bool IsControl(RequestKind kind) {
  return kind == RequestKind::ControlIn || kind == RequestKind::ControlOut;
}

bool IsBulk(RequestKind kind) {
  return kind == RequestKind::BulkIn || kind == RequestKind::BulkOut;
}

// Low byte first; out must hold at least four bytes.
void PutLe32(std::span<uint8_t> out, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// The bulk endpoints every board has. Bit 7 marks an IN endpoint, and Serve checks it against the
// request's direction, so 0x02 takes writes and the other three serve reads.
std::vector<Pipe> DefaultPipes() {
  return {{0x02}, {0x82}, {0x86}, {0x88}};
}

// One endpoint's queues, hooks and counters; every field is read and written only under
// State::lock.
struct UsbBoard::Endpoint {
  std::deque<uint8_t> in;
  // Where queued packets end, as counts of bytes from the queue's front.
  std::deque<size_t> packetEnds;
  // Ordered by due time, with equal times kept in insertion order, so ReleaseDue queues packets as
  // they were scheduled.
  std::multimap<std::chrono::steady_clock::time_point, std::vector<uint8_t>> scheduled;
  // Collects written bytes only when the endpoint has neither a take nor a handler; TakeOut drains
  // it.
  std::vector<uint8_t> out;
  BulkOutHandler outHandler;
  BulkOutTake outTake;
  BulkInHook inHook;
  BulkInFill inFill;
  // Requests snapshot aborts and ends when they begin and compare against these counters, so only
  // an abort or end that comes later ends a given request.
  uint64_t aborts = 0;
  uint64_t ends = 0;  // EndReads calls
  // Counts every transfer waiting in Await on this endpoint, reads and writes alike.
  size_t blocked = 0;
  uint64_t outTakes = 0;  // offers of paced writes' bytes to the board
  bool outHeld = false;
  bool readsHeld = false;
  size_t heldReads = 0;  // at the door while readsHeld

  // A packet's end is recorded at the queue's new size, so an empty packet marks a zero-length
  // packet after what is queued. Example: 3 bytes as a packet, then an empty packet, give ends {3,
  // 3}. Take(10) returns 3 and leaves {0, 0}, then pops one; the remaining 0 makes the next Take
  // return 0 alone.
  void Queue(std::span<const uint8_t> data, bool packet) {
    in.insert(in.end(), data.begin(), data.end());
    if (packet) packetEnds.push_back(in.size());
  }
  // Queues the scheduled packets due by `now`, oldest first.
  void ReleaseDue(std::chrono::steady_clock::time_point now) {
    // upper_bound takes packets due exactly at now as well.
    const auto end = scheduled.upper_bound(now);
    for (auto it = scheduled.begin(); it != end; ++it) Queue(it->second, true);
    scheduled.erase(scheduled.begin(), end);
  }
  std::chrono::steady_clock::time_point NextDue() const {
    return scheduled.empty() ? std::chrono::steady_clock::time_point::max()
                             : scheduled.begin()->first;
  }
  // Data or a zero-length packet waits.
  bool Ready() const { return !in.empty() || !packetEnds.empty(); }
  // Takes up to `n` bytes from the front, never past the first packet's end;
  // a zero-length packet at the front is taken alone.
  size_t Take(std::span<uint8_t> buffer, size_t n) {
    // The caller keeps n within in.size(); the cap stops a read at the first packet's end.
    if (!packetEnds.empty()) n = std::min(n, packetEnds.front());
    std::copy_n(in.begin(), n, buffer.begin());
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    // Every recorded end moves down by the bytes taken.
    for (size_t& e : packetEnds) e -= n;
    if (!packetEnds.empty() && packetEnds.front() == 0) packetEnds.pop_front();
    return n;
  }
  // Leaves scheduled packets alone; PullOut clears those separately.
  void Clear() {
    in.clear();
    packetEnds.clear();
  }
};

// Everything the board shares between threads, behind one mutex. The constructor's built-in
// handlers hold a raw pointer to it, which lives as long as the board.
struct UsbBoard::State {
  struct Armed {
    Fault fault;
    // skip counts the matching requests still to let pass; left counts the firings before the
    // fault is dropped.
    uint32_t skip;
    uint32_t left;
  };
  mutable std::mutex lock;
  // Wakes blocked transfers: data, an abort or cancel, an end, an unplug.
  mutable std::condition_variable changed;
  // Wakes WaitBlockedReads only: a transfer that blocks must not wake all
  // the others, or many waiting reads would cost each request their number.
  mutable std::condition_variable blockedChanged;
  bool plugged = false;
  // Bumped by each PlugIn. A request carries the plugging it was opened on, so a request from
  // before a replug fails as removed even while the board is back.
  uint64_t plugging = 0;
  // Set by the first PlugIn with a nonzero serial and kept across later pluggings.
  uint64_t serial = 0;
  uint64_t claimedBy = 0;  // the plugging that holds the WinUSB claim, 0 for none
  uint64_t cancels = 0;    // WakeReads calls
  Speed speed = Speed::High;
  std::vector<uint8_t> deviceDescriptor;
  std::u16string name;
  std::optional<std::vector<uint8_t>> firmware20;
  std::vector<uint8_t> pnp;
  // One handler per request code and direction; a later OnControl for the same pair replaces the
  // earlier one, built-in ones included.
  std::map<std::pair<uint8_t, Direction>, ControlHandler> handlers;
  // Configured pipes exist from the constructor; operator[] in other methods creates an entry for
  // any other address touched.
  std::map<uint8_t, Endpoint> endpoints;
  // The log in completion order, and each class's entries oldest first:
  // bulk transfers and the other requests are bounded apart, so that a
  // stream's reads never push out the requests that started it.
  std::list<LogEntry> log;
  // Index 0 holds the non-bulk entries and index 1 the bulk ones, chosen by the bool in Log.
  std::array<std::deque<std::list<LogEntry>::iterator>, 2> logClasses;
  std::array<size_t, 2> logBytes{};  // the data each class's entries hold
  std::vector<Armed> faults;
  std::vector<std::shared_ptr<BoardModel>> models;

  // A request is live only if the board is plugged and still in the plugging the request was
  // opened on.
  bool Live(uint64_t p) const { return plugged && plugging == p; }
  // Evicts the oldest entries of the new entry's own class only. The count test runs before the
  // push, so a class holds at most LogLimit entries. The byte total includes the new entry, so one
  // entry larger than LogDataLimit empties its class yet is still kept.
  void Log(LogEntry entry) {
    const bool bulk = entry.kind == RequestKind::BulkIn || entry.kind == RequestKind::BulkOut;
    auto& entries = logClasses[bulk];
    size_t& bytes = logBytes[bulk];
    bytes += entry.outData.size();
    while (!entries.empty() && (entries.size() == LogLimit || bytes > LogDataLimit)) {
      bytes -= entries.front()->outData.size();
      log.erase(entries.front());
      entries.pop_front();
    }
    entries.push_back(log.insert(log.end(), std::move(entry)));
  }
  std::optional<Fault> TakeFault(const Request& r);
  // True once `count` reads of the endpoint are counted by `reads` (blocked
  // on it, held at its door), false at the deadline.
  bool WaitReads(uint8_t endpoint, size_t Endpoint::*reads, size_t count,
                 std::chrono::milliseconds deadline);
  // Keeps a read at its endpoint's door while the endpoint's reads are
  // held. For a read that was held, the cancels when it was let in: those
  // came before its request, and do not end it.
  std::optional<uint64_t> PassDoor(uint64_t p, uint8_t endpoint);
  Outcome Serve(const BoardConfig& config, uint64_t p, const Request& r,
                std::optional<uint64_t> heldCancels, const std::optional<Fault>& fault,
                std::span<const uint8_t> outData, std::span<uint8_t> inBuffer);
  Outcome PutWord(std::span<uint8_t> inBuffer, uint32_t value, uint32_t limit) const;
  Outcome Control(const SetupPacket& setup, std::span<const uint8_t> outData,
                  std::span<uint8_t> inBuffer, uint32_t limit);
  Reply Standard(const SetupPacket& setup);
  Reply ProductName(const SetupPacket& setup);
  Reply Firmware20(const SetupPacket& setup);
  Outcome BulkRead(const BoardConfig& config, uint64_t p, const Request& r,
                   std::optional<uint64_t> heldCancels, std::span<uint8_t> buffer,
                   uint32_t limit);
  // The fill's outcome for a read; nullopt when data waits in the queue (or
  // the board is gone), which then serves the read.
  std::optional<FillResult> FillRead(uint64_t p, uint8_t endpoint, const BulkInFill& fill,
                                     std::span<uint8_t> buffer, uint32_t limit, bool again);
  Outcome BulkWrite(const BoardConfig& config, uint64_t p, const Request& r,
                    std::span<const uint8_t> data, uint32_t limit);
  // What ends a blocked request besides its data, fixed when it begins: the
  // endpoint's aborts so far, the request's time-out and, for a read that
  // was held at the door, the cancels before it was let in.
  struct WaitLimits {
    uint64_t aborts = 0;
    std::chrono::steady_clock::time_point end{};
    std::optional<uint64_t> heldCancels{};
  };
  static WaitLimits LimitsOf(const Endpoint& ep, const Request& r,
                             std::optional<uint64_t> heldCancels = std::nullopt);
  Outcome PacedWrite(const BulkOutTake& take, const BoardConfig& config, uint64_t p,
                     const Request& r, const WaitLimits& limits, std::span<const uint8_t> data);
  // Under the lock: waits until `ready`, an abort of the endpoint or the
  // request's cancel, the board's removal, or the request's time-out, waking
  // at `wake` at the latest to look at `ready` again. The failure that ended
  // the wait, if any.
  template <class Ready>
  std::optional<Outcome> Await(std::unique_lock<std::mutex>& guard, Endpoint& ep,
                               const BoardConfig& config, uint64_t p, const Request& r,
                               const WaitLimits& limits, Ready ready,
                               std::chrono::steady_clock::time_point wake =
                                   std::chrono::steady_clock::time_point::max());
  Outcome Abort(uint8_t address);
};

// The name is cut to 126 UTF-16 units, which keeps the string descriptor's one-byte length at most
// 254. The three built-in vendor handlers capture the raw State pointer, and OnControl may later
// replace them.
UsbBoard::UsbBoard(BoardConfig config) : state_(std::make_unique<State>()), config_(std::move(config)) {
  State& s = *state_;
  s.speed = config_.speed;
  s.deviceDescriptor = DefaultDeviceDescriptor(config_.pid);
  s.name = win::Utf8ToUtf16(config_.name.empty() ? DefaultName(config_.pid) : config_.name);
  s.name.resize(std::min(s.name.size(), kMaxNameChars));
  // Without fw20 the Firmware20 request stalls until SetFirmware20Answer supplies an answer.
  if (config_.fw20) s.firmware20 = std::vector<uint8_t>{0x03, 0x00, 0x02};
  s.pnp = {15, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // operator[] creates an empty Endpoint for each configured pipe.
  for (const Pipe& p : config_.pipes) s.endpoints[p.address];
  State* state = state_.get();
  OnControl(kReqProductName, Direction::In,
            [state](const SetupPacket& setup, auto) { return state->ProductName(setup); });
  OnControl(kReqFirmware20, Direction::In,
            [state](const SetupPacket& setup, auto) { return state->Firmware20(setup); });
  OnControl(kReqPnpData, Direction::In, [state](const SetupPacket& setup, auto) {
    // Stalls unless wValue and wIndex are zero and exactly 15 bytes are asked for.
    if (setup.wValue != 0 || setup.wIndex != 0 || setup.wLength != kPnpBytes) return Reply::Stall();
    std::lock_guard guard(state->lock);
    return Reply{state->pnp};
  });
}

// Only wValue 0x0302 with wIndex 0 is answered. Each UTF-16 unit goes out low byte first, after a
// length byte and type 3: "Board 8041", ten units, gives a first byte of 22 and 22 bytes in all.
Reply UsbBoard::State::ProductName(const SetupPacket& setup) {
  if (setup.wValue != 0x0302 || setup.wIndex != 0) return Reply::Stall();
  std::lock_guard guard(lock);
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * name.size()), 3};
  for (char16_t c : name) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(static_cast<uint8_t>(c >> 8));
  }
  return Reply{d};
}

// The lock covers the read of firmware20, which SetFirmware20Answer can change from another
// thread; a missing answer stalls like a malformed request.
Reply UsbBoard::State::Firmware20(const SetupPacket& setup) {
  std::lock_guard guard(lock);
  if (setup.wValue != 0x8000 || setup.wIndex != 1 || setup.wLength != kFirmware20Bytes ||
      !firmware20)
    return Reply::Stall();
  return Reply{*firmware20};
}

UsbBoard::~UsbBoard() = default;

BoardModel::~BoardModel() = default;

void UsbBoard::AddModel(std::shared_ptr<BoardModel> model) {
  std::lock_guard guard(state_->lock);
  state_->models.push_back(std::move(model));
}

std::vector<std::shared_ptr<BoardModel>> UsbBoard::Models() const {
  std::lock_guard guard(state_->lock);
  return state_->models;
}

uint64_t UsbBoard::Serial() const {
  std::lock_guard guard(state_->lock);
  return state_->serial;
}

// Builds a device interface path from the product ID as four hex digits, the serial as sixteen and
// the interface class GUID of the configured transport; before the first PlugIn the serial part is
// all zeros.
std::string UsbBoard::Path() const {
  const GUID& g = InterfaceClassOf(config_.transport);
  char text[128];
  std::snprintf(text, sizeof text,
                "\\\\?\\usb#vid_0000&pid_%04x#%016llx#"
                "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                config_.pid, static_cast<unsigned long long>(Serial()), g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                g.Data4[6], g.Data4[7]);
  return text;
}

bool UsbBoard::Plugged() const {
  std::lock_guard guard(state_->lock);
  return state_->plugged;
}

uint64_t UsbBoard::Plugging() const {
  std::lock_guard guard(state_->lock);
  return state_->plugging;
}

// Replaces any handler already registered for this code and direction.
void UsbBoard::OnControl(uint8_t bRequest, Direction direction, ControlHandler handler) {
  std::lock_guard guard(state_->lock);
  state_->handlers[{bRequest, direction}] = std::move(handler);
}

void UsbBoard::SetDeviceDescriptor(std::vector<uint8_t> descriptor) {
  std::lock_guard guard(state_->lock);
  state_->deviceDescriptor = std::move(descriptor);
}

// Converted and cut outside the lock, as in the constructor, so ProductName never sees more than
// 126 units.
void UsbBoard::SetName(const std::string& utf8) {
  std::u16string name = win::Utf8ToUtf16(utf8);
  name.resize(std::min(name.size(), kMaxNameChars));
  std::lock_guard guard(state_->lock);
  state_->name = std::move(name);
}

void UsbBoard::SetFirmware20Answer(std::optional<std::vector<uint8_t>> answer) {
  std::lock_guard guard(state_->lock);
  state_->firmware20 = std::move(answer);
}

void UsbBoard::SetPnpData(std::vector<uint8_t> record) {
  std::lock_guard guard(state_->lock);
  state_->pnp = std::move(record);
}

std::vector<uint8_t> UsbBoard::PnpData() const {
  std::lock_guard guard(state_->lock);
  return state_->pnp;
}

void UsbBoard::SetSpeed(Speed speed) {
  std::lock_guard guard(state_->lock);
  state_->speed = speed;
}

// Notifies after the lock is dropped. PushIn adds stream bytes with no packet end, so one read may
// take bytes from several pushes.
void UsbBoard::PushIn(uint8_t endpoint, std::span<const uint8_t> data) {
  {
    std::lock_guard guard(state_->lock);
    state_->endpoints[endpoint].Queue(data, false);
  }
  state_->changed.notify_all();
}

void UsbBoard::PushPacket(uint8_t endpoint, std::span<const uint8_t> data) {
  {
    std::lock_guard guard(state_->lock);
    state_->endpoints[endpoint].Queue(data, true);
  }
  state_->changed.notify_all();
}

// Ignored while unplugged. Due packets are queued by ReleaseDue when a reader or InQueued looks at
// the endpoint.
void UsbBoard::ScheduleIn(uint8_t endpoint, std::vector<uint8_t> packet,
                          std::chrono::steady_clock::time_point due) {
  {
    std::lock_guard guard(state_->lock);
    if (!state_->plugged) return;
    state_->endpoints[endpoint].scheduled.emplace(due, std::move(packet));
  }
  state_->changed.notify_all();
}

// Drops only packets due strictly after `after`; those due at or before it stay.
void UsbBoard::CancelScheduled(uint8_t endpoint, std::chrono::steady_clock::time_point after) {
  std::lock_guard guard(state_->lock);
  auto& scheduled = state_->endpoints[endpoint].scheduled;
  scheduled.erase(scheduled.upper_bound(after), scheduled.end());
}

// Releases due scheduled packets first, so the count includes them; an unknown endpoint counts as
// empty and is not created.
size_t UsbBoard::InQueued(uint8_t endpoint) const {
  std::lock_guard guard(state_->lock);
  auto it = state_->endpoints.find(endpoint);
  if (it == state_->endpoints.end()) return 0;
  it->second.ReleaseDue(std::chrono::steady_clock::now());
  return it->second.in.size();
}

void UsbBoard::DiscardIn(uint8_t endpoint) {
  std::lock_guard guard(state_->lock);
  state_->endpoints[endpoint].Clear();
}

// Leaves the endpoint's out buffer empty for the next writes.
std::vector<uint8_t> UsbBoard::TakeOut(uint8_t endpoint) {
  std::lock_guard guard(state_->lock);
  return std::exchange(state_->endpoints[endpoint].out, {});
}

void UsbBoard::OnBulkOut(uint8_t endpoint, BulkOutHandler handler) {
  std::lock_guard guard(state_->lock);
  state_->endpoints[endpoint].outHandler = std::move(handler);
}

void UsbBoard::OnBulkOutTake(uint8_t endpoint, BulkOutTake take) {
  std::lock_guard guard(state_->lock);
  state_->endpoints[endpoint].outTake = std::move(take);
}

void UsbBoard::OnBulkIn(uint8_t endpoint, BulkInHook hook) {
  std::lock_guard guard(state_->lock);
  state_->endpoints[endpoint].inHook = std::move(hook);
}

void UsbBoard::OnBulkInFill(uint8_t endpoint, BulkInFill fill) {
  std::lock_guard guard(state_->lock);
  state_->endpoints[endpoint].inFill = std::move(fill);
}

// A read compares ends with the value it saw when it began, so this completes reads already under
// way with zero bytes and leaves later reads unaffected.
void UsbBoard::EndReads(uint8_t endpoint) {
  {
    std::lock_guard guard(state_->lock);
    ++state_->endpoints[endpoint].ends;
  }
  state_->changed.notify_all();
}

// Counts transfers blocked in Await on the endpoint; wakes only on blockedChanged.
bool UsbBoard::WaitBlockedReads(uint8_t endpoint, size_t count,
                                std::chrono::milliseconds deadline) const {
  return state_->WaitReads(endpoint, &Endpoint::blocked, count, deadline);
}

// Reads arriving after this wait in PassDoor; reads already past it are unaffected.
void UsbBoard::HoldReads(uint8_t endpoint) {
  std::lock_guard guard(state_->lock);
  state_->endpoints[endpoint].readsHeld = true;
}

bool UsbBoard::WaitHeldReads(uint8_t endpoint, size_t count,
                             std::chrono::milliseconds deadline) const {
  return state_->WaitReads(endpoint, &Endpoint::heldReads, count, deadline);
}

// PassDoor waits on changed, so this notify lets the held reads in.
void UsbBoard::ReleaseReads(uint8_t endpoint) {
  {
    std::lock_guard guard(state_->lock);
    state_->endpoints[endpoint].readsHeld = false;
  }
  state_->changed.notify_all();
}

// Writes wait in BulkWrite while held; clearing the hold notifies them.
void UsbBoard::HoldOut(uint8_t endpoint, bool hold) {
  {
    std::lock_guard guard(state_->lock);
    state_->endpoints[endpoint].outHeld = hold;
  }
  state_->changed.notify_all();
}

// Uses the same blocked counter, so any read blocked on the endpoint also counts toward `count`.
bool UsbBoard::WaitBlockedWrites(uint8_t endpoint, size_t count,
                                 std::chrono::milliseconds deadline) const {
  return WaitBlockedReads(endpoint, count, deadline);
}

uint64_t UsbBoard::OutTakes(uint8_t endpoint) const {
  std::lock_guard guard(state_->lock);
  auto it = state_->endpoints.find(endpoint);
  return it == state_->endpoints.end() ? 0 : it->second.outTakes;
}

std::vector<LogEntry> UsbBoard::Log() const {
  std::lock_guard guard(state_->lock);
  return {state_->log.begin(), state_->log.end()};
}

// The class queues hold iterators into log, so they are cleared with it, and the byte totals go
// back to zero.
void UsbBoard::ClearLog() {
  std::lock_guard guard(state_->lock);
  state_->log.clear();
  for (auto& entries : state_->logClasses) entries.clear();
  state_->logBytes = {};
}

// nth 0 and nth 1 both fire on the first matching request, and times 0 counts as 1. Example: nth 3
// with times 2 lets two matching requests pass, then fires on the third and fourth before the
// fault is removed.
void UsbBoard::InjectFault(Fault fault) {
  std::lock_guard guard(state_->lock);
  const uint32_t skip = fault.nth == 0 ? 0 : fault.nth - 1;
  const uint32_t left = std::max<uint32_t>(fault.times, 1);
  state_->faults.push_back({fault, skip, left});
}

void UsbBoard::ClearFaults() {
  std::lock_guard guard(state_->lock);
  state_->faults.clear();
}

// Fails for a plugging that is not live or already holds the claim; a claim left by an earlier
// plugging is taken over.
bool UsbBoard::Claim(uint64_t plugging) {
  std::lock_guard guard(state_->lock);
  if (!state_->Live(plugging) || state_->claimedBy == plugging) return false;
  state_->claimedBy = plugging;
  return true;
}

// Only the holder's release clears the claim.
void UsbBoard::Release(uint64_t plugging) {
  std::lock_guard guard(state_->lock);
  if (state_->claimedBy == plugging) state_->claimedBy = 0;
}

// Counts cancels, so a read held at the door can tell cancels made before it was let in from later
// ones.
void UsbBoard::WakeReads() {
  std::lock_guard guard(state_->lock);
  ++state_->cancels;
  state_->changed.notify_all();
}

uint64_t UsbBoard::Cancels() const {
  std::lock_guard guard(state_->lock);
  return state_->cancels;
}

// The serial is kept from the first nonzero value. plugging increments even when the board is
// already plugged, which also orphans requests opened on the previous plugging.
void UsbBoard::PlugIn(uint64_t serial) {
  std::lock_guard guard(state_->lock);
  if (state_->serial == 0) state_->serial = serial;
  state_->plugged = true;
  ++state_->plugging;
}

// A removed board's FIFOs are gone: queued data does not survive a replug.
void UsbBoard::PullOut() {
  {
    std::lock_guard guard(state_->lock);
    state_->plugged = false;
    for (auto& [address, ep] : state_->endpoints) {
      ep.Clear();
      ep.scheduled.clear();
    }
  }
  // Waiters see the board gone and fail with the configured removal error.
  state_->changed.notify_all();
}


// A BulkIn request passes the door before a fault is taken, so a held read takes its fault only
// once released. After Serve, a Long fault reports its byte count as returned, and a ShortFail
// fault turns the cut success into a failure. The entry is logged last, which keeps the log in
// completion order.
Outcome UsbBoard::Transfer(uint64_t plugging, const Request& request,
                           std::span<const uint8_t> outData, std::span<uint8_t> inBuffer) {
  LogEntry entry{ThreadId(),     request.wire,   request.kind,
                 request.setup,  request.endpoint, request.header,
                 {outData.begin(), outData.end()}};
  // Control-in logs the setup's wLength; every other request logs the buffer size.
  entry.requested = request.kind == RequestKind::ControlIn
                        ? request.setup.wLength
                        : static_cast<uint32_t>(inBuffer.size());
  const std::optional<uint64_t> heldCancels =
      request.kind == RequestKind::BulkIn ? state_->PassDoor(plugging, request.endpoint)
                                          : std::nullopt;
  const std::optional<Fault> fault = state_->TakeFault(request);
  // The unplug is requested before Serve checks liveness.
  if (fault && fault->action == Fault::Action::Unplug) Bus::Instance().Unplug(shared_from_this());
  Outcome outcome =
      state_->Serve(config_, plugging, request, heldCancels, fault, outData, inBuffer);
  if (outcome.ok && fault && fault->action == Fault::Action::Long) outcome.returned = fault->bytes;
  if (outcome.ok && fault && fault->action == Fault::Action::ShortFail) {
    outcome.ok = false;
    outcome.error = fault->error;
  }
  entry.ok = outcome.ok;
  entry.error = outcome.error;
  entry.returned = outcome.returned;
  std::lock_guard guard(state_->lock);
  state_->Log(std::move(entry));
  return outcome;
}

// At most one fault fires per request. Armed faults are scanned in order: a matching fault with
// skips left uses one up, and the first with none left fires and loses one firing. Faults after
// the one that fired are untouched. Control requests match by bRequest and others by endpoint; a
// fault without a code matches any request of its kind.
std::optional<Fault> UsbBoard::State::TakeFault(const Request& r) {
  std::lock_guard guard(lock);
  const uint8_t code = IsControl(r.kind) ? r.setup.bRequest : r.endpoint;
  std::optional<Fault> due;
  for (auto it = faults.begin(); it != faults.end();) {
    const bool matches = it->fault.kind == r.kind && (!it->fault.code || *it->fault.code == code);
    if (!matches || due) {
      ++it;
    } else if (it->skip > 0) {
      --it->skip;
      ++it;
    } else {
      due = it->fault;
      it = --it->left == 0 ? faults.erase(it) : it + 1;
    }
  }
  return due;
}

// The member pointer picks the counter, blocked or heldReads; an endpoint with no entry counts as
// zero. Returns false when the deadline passes first.
bool UsbBoard::State::WaitReads(uint8_t endpoint, size_t Endpoint::*reads, size_t count,
                                std::chrono::milliseconds deadline) {
  std::unique_lock guard(lock);
  return blockedChanged.wait_for(guard, deadline, [&] {
    auto it = endpoints.find(endpoint);
    return it != endpoints.end() && it->second.*reads >= count;
  });
}

// Counts the read in heldReads and wakes WaitHeldReads. It lets the read in when reads are
// released or the board leaves this plugging; in the second case Serve then reports the removal.
std::optional<uint64_t> UsbBoard::State::PassDoor(uint64_t p, uint8_t endpoint) {
  std::unique_lock guard(lock);
  Endpoint& ep = endpoints[endpoint];
  if (!ep.readsHeld) return std::nullopt;
  ++ep.heldReads;
  blockedChanged.notify_all();
  changed.wait(guard, [&] { return !ep.readsHeld || !Live(p); });
  --ep.heldReads;
  return cancels;
}

// Checks run in order: removal, a Fail fault, the Short limit, then, for bulk requests, the pipe.
// An unknown pipe, or one whose bit 7 disagrees with the direction, fails with
// ERROR_INVALID_PARAMETER, e.g. a read of 0x02.
Outcome UsbBoard::State::Serve(const BoardConfig& config, uint64_t p, const Request& r,
                               std::optional<uint64_t> heldCancels,
                               const std::optional<Fault>& fault,
                               std::span<const uint8_t> outData, std::span<uint8_t> inBuffer) {
  {
    std::lock_guard guard(lock);
    if (!Live(p)) return {false, config.removalError, 0};
  }
  if (fault && fault->action == Fault::Action::Fail) return {false, fault->error, 0};
  const bool cut = fault && (fault->action == Fault::Action::Short ||
                             fault->action == Fault::Action::ShortFail);
  // UINT32_MAX stands for no cut.
  const uint32_t limit = cut ? fault->bytes : UINT32_MAX;
  if (IsBulk(r.kind)) {
    const bool in = r.kind == RequestKind::BulkIn;
    const bool known = std::any_of(config.pipes.begin(), config.pipes.end(),
                                   [&](const Pipe& pipe) { return pipe.address == r.endpoint; });
    if (!known || ((r.endpoint & 0x80) != 0) != in) return {false, ERROR_INVALID_PARAMETER, 0};
  }
  switch (r.kind) {
    case RequestKind::Version:
      // The configured driver version wins; otherwise the transport's default is used.
      return PutWord(inBuffer, config.driverVersion.value_or(
                                   config.transport == Transport::CyUsb2 ? CyUsb2Version
                                                                         : CyUsb3Version),
                     limit);
    case RequestKind::Speed: {
      // Speed is read under the lock but written out after it is released.
      std::unique_lock guard(lock);
      const auto value = static_cast<uint32_t>(speed);
      guard.unlock();
      return PutWord(inBuffer, value, limit);
    }
    case RequestKind::Abort:
      return Abort(r.endpoint);
    case RequestKind::ControlIn:
    case RequestKind::ControlOut:
      return Control(r.setup, outData, inBuffer, limit);
    case RequestKind::BulkIn:
      return BulkRead(config, p, r, heldCancels, inBuffer, limit);
    case RequestKind::BulkOut:
      return BulkWrite(config, p, r, outData, limit);
  }
  return {false, ERROR_INVALID_PARAMETER, 0};
}

Outcome UsbBoard::State::PutWord(std::span<uint8_t> inBuffer, uint32_t value,
                                 uint32_t limit) const {
  // The buffer must hold a whole word even when a Short fault will return fewer bytes: with limit
  // 2, two bytes are copied and 2 returned.
  if (inBuffer.size() < 4) return {false, ERROR_INSUFFICIENT_BUFFER, 0};
  uint8_t word[4];
  PutLe32(word, value);
  const uint32_t n = std::min<uint32_t>(4, limit);
  std::copy_n(word, n, inBuffer.begin());
  return {true, 0, n};
}

Outcome UsbBoard::State::Control(const SetupPacket& setup, std::span<const uint8_t> outData,
                                 std::span<uint8_t> inBuffer, uint32_t limit) {
  // Bits 5 and 6 of bmRequestType give the type: 0 goes to Standard, 2 to the vendor handlers, and
  // anything else stalls. Bit 7 gives the direction.
  const unsigned type = (setup.bmRequestType >> 5) & 3;
  const Direction direction = (setup.bmRequestType & 0x80) ? Direction::In : Direction::Out;
  Reply reply = Reply::Stall();
  if (type == 0) {
    reply = Standard(setup);
  } else if (type == 2) {
    // The handler is copied under the lock and called without it.
    ControlHandler handler;
    {
      std::lock_guard guard(lock);
      auto it = handlers.find({setup.bRequest, direction});
      if (it != handlers.end()) handler = it->second;
    }
    if (handler) reply = handler(setup, outData);
  }
  if (reply.error != 0) return {false, reply.error, 0};
  // An OUT request reports all its data as taken, capped by a Short limit.
  if (direction == Direction::Out)
    return {true, 0, static_cast<uint32_t>(std::min<size_t>(outData.size(), limit))};
  // An IN reply is cut to the shortest of the reply, wLength, the buffer and the limit: an 18-byte
  // reply to wLength 64 returns 18.
  const size_t n = std::min({reply.data.size(), size_t{setup.wLength}, inBuffer.size(),
                             size_t{limit}});
  std::copy_n(reply.data.begin(), n, inBuffer.begin());
  return {true, 0, static_cast<uint32_t>(n)};
}

// Answers only a device-to-host standard GET_DESCRIPTOR for descriptor type 1; the index in the
// low byte of wValue is ignored.
Reply UsbBoard::State::Standard(const SetupPacket& setup) {
  if (setup.bmRequestType != 0x80 || setup.bRequest != kReqGetDescriptor ||
      (setup.wValue >> 8) != 1)
    return Reply::Stall();
  std::lock_guard guard(lock);
  return Reply{deviceDescriptor};
}

UsbBoard::State::WaitLimits UsbBoard::State::LimitsOf(const Endpoint& ep, const Request& r,
                                                      std::optional<uint64_t> heldCancels) {
  using Clock = std::chrono::steady_clock;
  // A time-out of zero means no deadline.
  return {ep.aborts, r.timeout.count() == 0 ? Clock::time_point::max() : Clock::now() + r.timeout,
          heldCancels};
}

template <class Ready>
std::optional<Outcome> UsbBoard::State::Await(std::unique_lock<std::mutex>& guard, Endpoint& ep,
                                              const BoardConfig& config, uint64_t p,
                                              const Request& r, const WaitLimits& limits,
                                              Ready ready, std::chrono::steady_clock::time_point wake) {
  using Clock = std::chrono::steady_clock;
  // A read held at the door counts the io's cancel only if WakeReads ran after it was let in. For
  // other requests heldCancels is empty and never equals cancels, so any cancel counts.
  auto cancelled = [&] {
    const bool cancelledSince =
        r.io != nullptr && r.io->Cancelled() && limits.heldCancels != cancels;
    return ep.aborts != limits.aborts || cancelledSince;
  };
  auto done = [&] { return ready() || cancelled() || !Live(p); };
  // blocked is counted only by a transfer that really waits, so WaitBlockedReads never sees a
  // request that was served at once.
  if (!done()) {
    ++ep.blocked;
    blockedChanged.notify_all();
    // Wakes for a scheduled packet as well as for the time-out.
    while (!done() && Clock::now() < std::min(limits.end, wake)) {
      // Also wakes when the next scheduled packet is due, so that ready, which releases due
      // packets, can see it; with nothing to wait for, the wait is untimed.
      const auto until = std::min({limits.end, wake, ep.NextDue()});
      if (until == Clock::time_point::max())
        changed.wait(guard);
      else
        changed.wait_until(guard, until);
    }
    --ep.blocked;
  }
  // Removal wins over a cancel, which wins over the time-out. Nullopt is returned both when ready
  // and when `wake` came first, so callers look at the endpoint again.
  if (!Live(p)) return Outcome{false, config.removalError, 0};
  if (cancelled()) return Outcome{false, ERROR_OPERATION_ABORTED, 0};
  if (!ready() && Clock::now() >= limits.end) return Outcome{false, ERROR_SEM_TIMEOUT, 0};
  return std::nullopt;
}

// A fill that names when it can serve keeps the read waiting for it until
// then, as a board's pipe does while its samples are being made; data queued
// meanwhile serves the read instead.
Outcome UsbBoard::State::BulkRead(const BoardConfig& config, uint64_t p, const Request& r,
                                  std::optional<uint64_t> heldCancels, std::span<uint8_t> buffer,
                                  uint32_t limit) {
  // Hook, fill, limits and ends are copied under the lock; the hook and fill then run without it.
  BulkInHook hook;
  BulkInFill fill;
  WaitLimits limits;
  uint64_t ends = 0;
  {
    std::lock_guard guard(lock);
    Endpoint& ep = endpoints[r.endpoint];
    hook = ep.inHook;
    fill = ep.inFill;
    limits = LimitsOf(ep, r, heldCancels);
    ends = ep.ends;
  }
  if (hook) hook(static_cast<uint32_t>(buffer.size()));
  // Ready on queued data, a zero-length packet, a due scheduled packet, or an EndReads since the
  // read began.
  auto queuedIn = [ends](Endpoint& ep) {
    ep.ReleaseDue(std::chrono::steady_clock::now());
    return ep.Ready() || ep.ends != ends;
  };
  // `again` is false on a read's first fill call and true on each call after it.
  for (bool again = false; fill.fill && !buffer.empty(); again = true) {
    const auto filled = FillRead(p, r.endpoint, fill, buffer, limit, again);
    // Nullopt means data is queued or the board is gone; the queue path below then serves or fails
    // the read.
    if (!filled) break;
    if (filled->bytes != 0) return {true, 0, static_cast<uint32_t>(filled->bytes)};
    // A fill that names no time leaves the read to wait on the queue.
    if (filled->due == std::chrono::steady_clock::time_point::max()) break;
    std::unique_lock guard(lock);
    Endpoint& ep = endpoints[r.endpoint];
    const auto failed = Await(guard, ep, config, p, r, limits, [&] { return queuedIn(ep); },
                              filled->due);
    const bool ended = !failed && ep.ends != ends;
    // On failure or an end, the fill's abandoned callback may move bytes into the buffer, capped
    // by the limit. Their count is returned with the failure's error, or with success after an
    // end.
    if (failed || ended) {
      guard.unlock();
      const size_t moved =
          fill.abandoned ? fill.abandoned(buffer.first(std::min<size_t>(buffer.size(), limit))) : 0;
      Outcome outcome = failed ? *failed : Outcome{true, 0, 0};
      outcome.returned = static_cast<uint32_t>(moved);
      return outcome;
    }
    // Queued data serves the read; otherwise the due time has passed and the fill is asked again.
    if (queuedIn(ep)) break;
  }
  std::unique_lock guard(lock);
  Endpoint& ep = endpoints[r.endpoint];
  // An empty buffer completes at once with zero bytes.
  if (buffer.empty()) return {true, 0, 0};
  if (auto failed = Await(guard, ep, config, p, r, limits, [&] { return queuedIn(ep); }))
    return *failed;
  if (ep.ends != ends) return {true, 0, 0};  // ended as by a zero-length packet
  // Takes no more than is queued or allowed, and never past the first packet end.
  const size_t n = ep.Take(buffer, std::min({buffer.size(), ep.in.size(), size_t{limit}}));
  return {true, 0, static_cast<uint32_t>(n)};
}

// Queued data goes first; the fill's own check of the queue, under the
// model's lock, keeps data queued meanwhile from being overtaken. A read cut
// short by a fault gets the first bytes of what the board made; the rest
// waits in the queue, as it would have had the board queued it.
std::optional<FillResult> UsbBoard::State::FillRead(uint64_t p, uint8_t endpoint,
                                                    const BulkInFill& fill,
                                                    std::span<uint8_t> buffer, uint32_t limit,
                                                    bool again) {
  {
    // Queued data or a lost board hands the read back to the queue before the fill runs; the fill
    // itself runs without the board lock.
    std::lock_guard guard(lock);
    Endpoint& ep = endpoints[endpoint];
    ep.ReleaseDue(std::chrono::steady_clock::now());
    if (ep.Ready() || !Live(p)) return std::nullopt;
  }
  std::vector<uint8_t> whole;
  // Example of a cut: with buffer 512 and limit 100, a fill that makes 300 writes into a 512-byte
  // scratch; 100 bytes go to the buffer and 200 are queued with no packet end.
  const bool cut = limit < buffer.size();
  if (cut) whole.resize(buffer.size());
  FillResult filled = fill.fill(cut ? std::span<uint8_t>(whole) : buffer, again);
  const size_t n = std::min(filled.bytes, buffer.size());
  if (n == 0) return FillResult{0, filled.due};
  const size_t taken = std::min<size_t>(n, limit);
  if (cut) std::copy_n(whole.begin(), taken, buffer.begin());
  std::lock_guard guard(lock);
  // If the board left while the fill ran, nothing is queued, and the caller's queue path reports
  // the removal.
  if (!Live(p)) return std::nullopt;
  if (cut) endpoints[endpoint].Queue(std::span(whole).subspan(taken, n - taken), false);
  return FillResult{taken};
}

Outcome UsbBoard::State::BulkWrite(const BoardConfig& config, uint64_t p, const Request& r,
                                   std::span<const uint8_t> data, uint32_t limit) {
  // A Short fault cuts the data before any handler sees it.
  const auto taken = data.first(std::min<size_t>(data.size(), limit));
  BulkOutHandler handler;
  BulkOutTake take;
  WaitLimits limits;
  {
    std::unique_lock guard(lock);
    Endpoint& ep = endpoints[r.endpoint];
    limits = LimitsOf(ep, r);
    // Waits while HoldOut holds the endpoint, under the request's time-out, abort and cancel
    // rules.
    if (auto failed = Await(guard, ep, config, p, r, limits, [&] { return !ep.outHeld; }))
      return *failed;
    take = ep.outTake;
    // With neither a take nor a handler, the bytes collect in out.
    if (!take && !ep.outHandler) {
      ep.out.insert(ep.out.end(), taken.begin(), taken.end());
      return {true, 0, static_cast<uint32_t>(taken.size())};
    }
    handler = ep.outHandler;
  }
  if (take) return PacedWrite(take, config, p, r, limits, taken);
  // A nonzero error from the handler fails the write with zero bytes reported.
  if (uint32_t error = handler(taken)) return {false, error, 0};
  return {true, 0, static_cast<uint32_t>(taken.size())};
}

// The write waits between takes as a blocked read waits for data, and ends
// with the bytes taken so far when it ends otherwise.
Outcome UsbBoard::State::PacedWrite(const BulkOutTake& take, const BoardConfig& config, uint64_t p,
                                    const Request& r, const WaitLimits& limits,
                                    std::span<const uint8_t> data) {
  size_t done = 0;
  for (;;) {
    {
      std::lock_guard guard(lock);
      // Counted before each offer, so OutTakes tells how many times the take was asked.
      ++endpoints[r.endpoint].outTakes;
    }
    const OutTake took = take(data.subspan(done));
    // A take that reports more than it was offered is capped to the rest of the data.
    done += std::min(took.bytes, data.size() - done);
    const auto moved = static_cast<uint32_t>(done);
    if (took.error != 0) return {false, took.error, moved};
    if (done == data.size()) return {true, 0, moved};
    std::unique_lock guard(lock);
    Endpoint& ep = endpoints[r.endpoint];
    // Never ready, so this returns nullopt only at took.due, and the rest is then offered again.
    // With due at its maximum and no time-out, only an abort, cancel or removal ends the write,
    // which then reports the bytes taken so far.
    if (auto failed = Await(guard, ep, config, p, r, limits, [] { return false; }, took.due)) {
      failed->returned = moved;
      return *failed;
    }
  }
}

// Requests snapshot aborts at start, so this ends transfers already waiting on the endpoint but
// not later ones; it creates the endpoint if absent.
Outcome UsbBoard::State::Abort(uint8_t address) {
  std::lock_guard guard(lock);
  ++endpoints[address].aborts;
  changed.notify_all();
  return {true, 0, 0};
}

}  // namespace kelsim
