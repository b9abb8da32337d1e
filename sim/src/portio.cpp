#include "kelsim/portio.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "kelsim/kelsim_env.h"

namespace kelsim::portio {
namespace {

constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorOperationAborted = 995;

constexpr std::string_view kCardPathPrefix = "\\\\?\\pci#kelport_card_";
constexpr std::string_view kCardPathSuffix = "#{e77894a2-697f-11d0-958e-af1fdadb2f1b}";

uint32_t getLe(std::span<const uint8_t> bytes, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint32_t{bytes[at + i]} << (8 * i);
  return v;
}

void putLe(std::span<uint8_t> bytes, size_t at, size_t width, uint32_t v) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool validWidth(uint8_t width) { return width == 1 || width == 2 || width == 4; }

struct Card {
  uint32_t id;
  uint16_t base;
  Model model;
  std::array<uint32_t, 6> bars{};
  uint32_t openError = 0;
  uint32_t pollError = 0;
  std::map<uint32_t, uint32_t> recordSizes;
  std::deque<WaitScript> scripts;
  WatchdogState wdg{};
  std::array<bool, 3> highNext{};  // the next counter byte is the high byte
  std::array<uint8_t, 3> lowByte{};  // a load's low byte, until its high byte completes it
};

struct PendingWait {
  int card;
  const void* file;
  std::span<uint8_t> out;
  IoCompletion done;
};

// A completion to run once the model's lock is released: it wakes the
// waiting caller, which may at once issue the next request.
struct Completion {
  IoCompletion done;
  bool ok;
  uint32_t returned;
  uint32_t error;
};

class Model_ final : public Driver {
 public:
  std::vector<std::string> InterfacePaths(const Guid& interfaceClass) override;
  bool Owns(std::string_view path) const override;
  uint32_t Open(std::string_view path, uint32_t, uint32_t,
                std::shared_ptr<DeviceFile>& file) override;

  bool Serve(int card, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
             uint32_t& returned, uint32_t& error);
  // True when the wait was left pending.
  bool StartWait(int card, const void* file, std::span<uint8_t> out, IoCompletion done);
  int Complete(const std::function<bool(const PendingWait&)>& which,
               const std::vector<uint8_t>& records, uint32_t error);

  std::mutex lock;
  std::condition_variable waitsChanged;
  std::vector<Card> cards;
  uint32_t coreOpenError = 0;
  std::array<uint8_t, 0x10000> ports{};
  std::map<uint16_t, std::deque<uint8_t>> fifos;
  std::map<std::pair<int, uint32_t>, uint32_t> faults;
  std::vector<PendingWait> pending;
  std::vector<Request> requests;
  std::vector<PortAccess> accesses;

 private:
  int cardOfPath(std::string_view path) const;
  uint32_t readPort(uint16_t port, uint8_t width);
  void writePort(uint16_t port, uint8_t width, uint32_t value);
  void watchdogRead(uint16_t port);
  void watchdogWrite(uint16_t port, uint8_t value);
  Card* watchdogAt(uint16_t port, uint16_t& offset);
  uint32_t serveCard(Card& c, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                     uint32_t& returned);
  uint32_t servePorts(uint16_t base, uint32_t code, std::span<const uint8_t> in,
                      std::span<uint8_t> out, uint32_t& returned);
};

Model_& instance() {
  // Never destroyed: device files and waiting threads may outlive static destruction.
  static Model_* m = new Model_;
  return *m;
}
[[maybe_unused]] const bool g_registered = (RegisterDriver(instance()), true);

int plug(Model_& m, uint32_t deviceId, uint16_t base, Model kind) {
  std::lock_guard guard(m.lock);
  Card& c = m.cards.emplace_back();
  c.id = deviceId;
  c.base = base;
  c.model = kind;
  return static_cast<int>(m.cards.size() - 1);
}

// The driver is known from the library's load on; its first use plugs
// KELSIM's cards, ahead of any a test adds.
Model_& model() {
  static std::once_flag plugged;
  std::call_once(plugged, [] {
    for (const CardSpec& card : KelsimCards())
      plug(instance(), card.id, static_cast<uint16_t>(card.base),
           card.model == "wdg" ? Model::wdg : Model::plain);
  });
  return instance();
}

class PortFile final : public DeviceFile {
 public:
  explicit PortFile(int card) : card_(card) {}
  ~PortFile() override {
    model().Complete([this](const PendingWait& w) { return w.file == this; }, {},
                     kErrorOperationAborted);
  }
  bool IoControl(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                 uint32_t& returned, uint32_t& error) override {
    return model().Serve(card_, code, in, out, returned, error);
  }
  bool IoControlOverlapped(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                           IoCompletion done) override {
    if (code == kIrqWait && card_ != kCore)
      return model().StartWait(card_, this, out, std::move(done));
    return DeviceFile::IoControlOverlapped(code, in, out, std::move(done));
  }

 private:
  const int card_;
};

std::vector<std::string> Model_::InterfacePaths(const Guid& interfaceClass) {
  std::vector<std::string> paths;
  if (!(interfaceClass == kCardInterface)) return paths;
  std::lock_guard guard(lock);
  for (size_t i = 0; i < cards.size(); ++i) paths.push_back(CardPath(static_cast<int>(i)));
  return paths;
}

int Model_::cardOfPath(std::string_view path) const {
  if (!path.starts_with(kCardPathPrefix) || !path.ends_with(kCardPathSuffix)) return -2;
  std::string_view number = path.substr(kCardPathPrefix.size());
  number.remove_suffix(kCardPathSuffix.size());
  int card = 0;
  for (char c : number) {
    if (c < '0' || c > '9' || card > 100000) return -2;
    card = card * 10 + (c - '0');
  }
  return number.empty() || card >= static_cast<int>(cards.size()) ? -2 : card;
}

bool Model_::Owns(std::string_view path) const {
  return path == kCorePath || path.starts_with(kCardPathPrefix);
}

uint32_t Model_::Open(std::string_view path, uint32_t, uint32_t,
                      std::shared_ptr<DeviceFile>& file) {
  std::lock_guard guard(lock);
  int card = path == kCorePath ? kCore : cardOfPath(path);
  if (card == -2) return 2;  // ERROR_FILE_NOT_FOUND
  uint32_t refused = card == kCore ? coreOpenError : cards[static_cast<size_t>(card)].openError;
  if (refused != 0) return refused;
  file = std::make_shared<PortFile>(card);
  return 0;
}

Card* Model_::watchdogAt(uint16_t port, uint16_t& offset) {
  for (Card& c : cards) {
    offset = static_cast<uint16_t>(port - c.base);
    if (c.model == Model::wdg && offset <= 7) return &c;
  }
  return nullptr;
}

void Model_::watchdogRead(uint16_t port) {
  uint16_t offset = 0;
  if (Card* c = watchdogAt(port, offset); c != nullptr && offset == 7) c->wdg.running = false;
}

void Model_::watchdogWrite(uint16_t port, uint8_t value) {
  uint16_t offset = 0;
  Card* c = watchdogAt(port, offset);
  if (c == nullptr) return;
  if (offset == 3) {
    // An 8254 control word selects the counter in bits 7-6 and restarts its load.
    unsigned counter = value >> 6;
    if (counter < 3) {
      c->wdg.control[counter] = value;
      c->highNext[counter] = false;
    }
  } else if (offset < 3) {
    // The counter takes a new count only once both bytes have arrived.
    if (c->highNext[offset])
      c->wdg.count[offset] = static_cast<uint16_t>(c->lowByte[offset] | (value << 8));
    else
      c->lowByte[offset] = value;
    c->highNext[offset] = !c->highNext[offset];
  } else if (offset == 7 && value == 0) {
    c->wdg.running = true;
  }
}

uint32_t Model_::readPort(uint16_t port, uint8_t width) {
  uint32_t v = 0;
  for (uint8_t i = 0; i < width; ++i) {
    uint16_t p = static_cast<uint16_t>(port + i);
    v |= uint32_t{ports[p]} << (8 * i);
    watchdogRead(p);
  }
  accesses.push_back({false, port, width, v});
  return v;
}

void Model_::writePort(uint16_t port, uint8_t width, uint32_t value) {
  accesses.push_back({true, port, width, value});
  for (uint8_t i = 0; i < width; ++i) {
    uint16_t p = static_cast<uint16_t>(port + i);
    ports[p] = static_cast<uint8_t>(value >> (8 * i));
    watchdogWrite(p, ports[p]);
  }
}

uint32_t Model_::servePorts(uint16_t base, uint32_t code, std::span<const uint8_t> in,
                            std::span<uint8_t> out, uint32_t& returned) {
  size_t header = code == kMultiWrite ? 4 : 8;
  if (in.size() < header) return kErrorInvalidParameter;
  uint16_t port = static_cast<uint16_t>(base + getLe(in, 0, 2));
  uint8_t width = in[3];
  if (code == kMultiWrite) {
    if (in.size() < 4u + width) return kErrorInvalidParameter;
    for (size_t i = 0; i < width; ++i) writePort(port, 1, in[4 + i]);
    returned = static_cast<uint32_t>(std::min(out.size(), in.size()));
    std::copy_n(in.begin(), returned, out.begin());
    return 0;
  }
  if (!validWidth(width)) return kErrorInvalidParameter;
  if (code == kBlockRead) {
    auto fifo = fifos.find(port);
    for (size_t at = 0; at + width <= out.size(); at += width) {
      if (fifo == fifos.end()) {
        putLe(out, at, width, readPort(port, width));
        continue;
      }
      for (size_t i = 0; i < width; ++i) {
        out[at + i] = fifo->second.empty() ? 0 : fifo->second.front();
        if (!fifo->second.empty()) fifo->second.pop_front();
      }
      accesses.push_back({false, port, width, getLe(out, at, width)});
    }
    returned = static_cast<uint32_t>(out.size() / width * width);
    return 0;
  }
  if (out.size() < 8) return kErrorInsufficientBuffer;
  std::array<uint8_t, 8> reply{};
  std::copy_n(in.begin(), 8, reply.begin());
  if (code == kPortRead) {
    putLe(reply, 4, 4, readPort(port, width));
  } else {
    writePort(port, width, getLe(in, 4, width));
  }
  std::copy(reply.begin(), reply.end(), out.begin());
  returned = 8;
  return 0;
}

uint32_t Model_::serveCard(Card& c, uint32_t code, std::span<const uint8_t> in,
                           std::span<uint8_t> out, uint32_t& returned) {
  switch (code) {
    case kCardInfo:
      if (out.size() < 8) return kErrorInsufficientBuffer;
      putLe(out, 0, 4, c.id);
      putLe(out, 4, 4, c.base);
      returned = 8;
      return 0;
    case kBarBase:
      if (in.size() < 4 || out.size() < 4) return kErrorInsufficientBuffer;
      if (getLe(in, 0, 4) > 5) return kErrorInvalidParameter;
      putLe(out, 0, 4, c.bars[getLe(in, 0, 4)]);
      returned = 4;
      return 0;
    case kCosScheme: {
      if (in.size() < 4 || out.size() < 4) return kErrorInsufficientBuffer;
      auto size = c.recordSizes.find(getLe(in, 0, 4));
      putLe(out, 0, 4, size == c.recordSizes.end() ? 3 : size->second);
      returned = 4;
      return 0;
    }
    case kPollIrq:
      return c.pollError;
    case kForget:
    case kAbortWait:  // the waits themselves are completed by the caller of serveCard
      return 0;
    default:
      return servePorts(c.base, code, in, out, returned);
  }
}

bool Model_::Serve(int card, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                   uint32_t& returned, uint32_t& error) {
  // `in` and `out` may share memory: work on a copy of the input.
  std::vector<uint8_t> input(in.begin(), in.end());
  returned = 0;
  {
    std::lock_guard guard(lock);
    requests.push_back({card, code, input, static_cast<uint32_t>(out.size())});
    auto fault = faults.find({card, code});
    if (fault != faults.end()) {
      error = fault->second;
      faults.erase(fault);
      return false;
    }
    bool portCode = code == kPortRead || code == kBlockRead || code == kPortWrite;
    if (card == kCore) {
      error = portCode ? servePorts(0, code, input, out, returned) : kErrorInvalidFunction;
    } else {
      error = serveCard(cards[static_cast<size_t>(card)], code, input, out, returned);
    }
  }
  if (error == 0 && code == kAbortWait)
    Complete([card](const PendingWait& w) { return w.card == card; }, {}, kErrorOperationAborted);
  return error == 0;
}

bool Model_::StartWait(int card, const void* file, std::span<uint8_t> out, IoCompletion done) {
  std::unique_lock guard(lock);
  requests.push_back({card, kIrqWait, {}, static_cast<uint32_t>(out.size())});
  Card& c = cards[static_cast<size_t>(card)];
  auto fault = faults.find({card, kIrqWait});
  std::optional<WaitScript> now;
  if (fault != faults.end()) {
    now = WaitScript{fault->second, {}};
    faults.erase(fault);
  } else if (!c.scripts.empty()) {
    now = std::move(c.scripts.front());
    c.scripts.pop_front();
  }
  if (!now) {
    pending.push_back({card, file, out, std::move(done)});
    waitsChanged.notify_all();
    return true;
  }
  guard.unlock();
  size_t n = std::min(now->records.size(), out.size());
  std::copy_n(now->records.begin(), n, out.begin());
  done(now->error == 0, static_cast<uint32_t>(n), now->error);
  return false;
}

int Model_::Complete(const std::function<bool(const PendingWait&)>& which,
                     const std::vector<uint8_t>& records, uint32_t error) {
  std::vector<Completion> ready;
  {
    std::lock_guard guard(lock);
    auto keep = std::stable_partition(pending.begin(), pending.end(),
                                      [&](const PendingWait& w) { return !which(w); });
    for (auto it = keep; it != pending.end(); ++it) {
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

Card& cardRef(Model_& m, int card) { return m.cards.at(static_cast<size_t>(card)); }

}  // namespace

int AddCard(uint32_t deviceId, uint16_t base, Model kind) {
  return plug(model(), deviceId, base, kind);
}

std::string CardPath(int card) {
  return std::string(kCardPathPrefix) + std::to_string(card) + std::string(kCardPathSuffix);
}

void SetBar(int card, uint32_t bar, uint32_t value) {
  Model_& m = model();
  std::lock_guard guard(m.lock);
  cardRef(m, card).bars.at(bar) = value;
}

void SetOpenError(int card, uint32_t error) {
  Model_& m = model();
  std::lock_guard guard(m.lock);
  (card == kCore ? m.coreOpenError : cardRef(m, card).openError) = error;
}

void SetPort(uint16_t port, uint32_t value, uint8_t width) {
  Model_& m = model();
  std::lock_guard guard(m.lock);
  putLe(m.ports, port, std::min<size_t>(width, 0x10000 - port), value);
}

uint32_t Port(uint16_t port, uint8_t width) {
  Model_& m = model();
  std::lock_guard guard(m.lock);
  return getLe(m.ports, port, std::min<size_t>(width, 0x10000 - port));
}

void PushFifo(uint16_t port, const std::vector<uint8_t>& bytes) {
  Model_& m = model();
  std::lock_guard guard(m.lock);
  m.fifos[port].insert(m.fifos[port].end(), bytes.begin(), bytes.end());
}

WatchdogState Watchdog(int card) {
  Model_& m = model();
  std::lock_guard guard(m.lock);
  return cardRef(m, card).wdg;
}

void FailNext(int card, uint32_t code, uint32_t error) {
  Model_& m = model();
  std::lock_guard guard(m.lock);
  m.faults[{card, code}] = error;
}

void SetPollResult(int card, uint32_t error) {
  Model_& m = model();
  std::lock_guard guard(m.lock);
  cardRef(m, card).pollError = error;
}

void SetCosRecordSize(int card, uint32_t scheme, uint32_t recordSize) {
  Model_& m = model();
  std::lock_guard guard(m.lock);
  cardRef(m, card).recordSizes[scheme] = recordSize;
}

void ScriptNextWait(int card, WaitScript script) {
  Model_& m = model();
  std::lock_guard guard(m.lock);
  cardRef(m, card).scripts.push_back(std::move(script));
}

int FireInterrupt(int card, const std::vector<uint8_t>& records, uint32_t error) {
  return model().Complete([card](const PendingWait& w) { return w.card == card; }, records, error);
}

int PendingWaits(int card) {
  Model_& m = model();
  std::lock_guard guard(m.lock);
  return static_cast<int>(std::count_if(m.pending.begin(), m.pending.end(),
                                        [card](const PendingWait& w) { return w.card == card; }));
}

bool WaitForPending(int card, int count, uint32_t timeoutMs) {
  Model_& m = model();
  std::unique_lock guard(m.lock);
  return m.waitsChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
    return std::count_if(m.pending.begin(), m.pending.end(),
                         [card](const PendingWait& w) { return w.card == card; }) >= count;
  });
}

std::vector<Request> Requests() {
  Model_& m = model();
  std::lock_guard guard(m.lock);
  return m.requests;
}

std::vector<PortAccess> PortAccesses() {
  Model_& m = model();
  std::lock_guard guard(m.lock);
  return m.accesses;
}

void ClearLogs() {
  Model_& m = model();
  std::lock_guard guard(m.lock);
  m.requests.clear();
  m.accesses.clear();
}

}  // namespace kelsim::portio
