// The simulated port-I/O kernel driver of the PCI and ISA cards.
//
// It offers one device interface per card (class CardInterfaceGUID) and the
// core device kPortIoCorePath, and serves the eleven control codes of
// win/portio_driver.h. All cards and the core device share one 64 KiB port
// space: a card-relative access goes to the card's base plus the offset.
// Ports are plain latch registers (a multi-byte access is little-endian)
// unless a card model decodes them:
//   - a port with queued FIFO bytes feeds block reads from the queue (zeros
//     once it runs dry); without a FIFO a block read repeats the register;
//   - a card is an object (Card); a model decodes the ports of its range
//     itself: the watchdog card (kelsim/watchdog_card.h).
// Interrupt waits pend until a test fires them, an abort request on the
// card, the cancel or the closing of the file that issued them (each ending
// with 995), unless a script makes the next wait complete or fail at once.
// Where the library leaves the driver open (change-of-state records, the
// poll result, the forget request) the model does the simplest consistent
// thing: records are what the test fires, the poll answers a configured
// error, forget succeeds. Every request and every port access is logged.
// Cards are numbered in the order they are added; ResetMachine removes them
// all, and files still open on a removed card fail with
// ERROR_DEVICE_NOT_CONNECTED.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kelsim/machine.h"
#include "win/portio_driver.h"

namespace kelsim::portio {

inline constexpr int kCore = -1;  // the card number of the core device in logs and faults

enum class Model { plain, wdg };

// A PCI/ISA card: its identity and the ports it decodes. The plain card
// decodes none: its ports are the driver's latch registers.
class KELSIM_API Card {
 public:
  Card(uint32_t id, uint16_t base) : id_(id), base_(base) {}
  virtual ~Card();
  uint32_t Id() const { return id_; }
  uint16_t Base() const { return base_; }
  // How many ports from the base the card decodes itself.
  virtual uint16_t DecodedPorts() const { return 0; }
  // A byte access at `offset` from the base, inside the port space's lock;
  // `latch` is the port space's byte, which the write has already set.
  // Answers the byte the read gives.
  virtual uint8_t Read(uint16_t offset, uint8_t latch);
  virtual void Write(uint16_t offset, uint8_t value);

 private:
  const uint32_t id_;
  const uint16_t base_;
};

struct Request {
  int card;  // kCore for the core device
  uint32_t code;
  std::vector<uint8_t> in;
  uint32_t outSize;
};

struct PortAccess {
  bool write;
  uint16_t port;  // absolute
  uint8_t width;
  uint32_t value;
  friend bool operator==(const PortAccess&, const PortAccess&) = default;
};

struct WatchdogState {
  uint8_t control[3];  // last control word per counter
  uint16_t count[3];   // last complete load per counter
  bool running;
};

// How the next interrupt wait on a card ends at once: success when error is
// 0, else failure with error (18 is the driver's "no more records" answer).
struct WaitScript {
  uint32_t error = 0;
  std::vector<uint8_t> records;
};

// Adds a card made by the caller, or one of a model; the result is its number.
KELSIM_API int AddCard(std::shared_ptr<Card> card);
KELSIM_API int AddCard(uint32_t deviceId, uint16_t base, Model model = Model::plain);
KELSIM_API std::shared_ptr<Card> CardAt(int card);
KELSIM_API std::string CardPath(int card);
KELSIM_API void SetBar(int card, uint32_t bar, uint32_t value);
// Opening the card (or kCore) fails with `error` (0 again allows it).
KELSIM_API void SetOpenError(int card, uint32_t error);

KELSIM_API void SetPort(uint16_t port, uint32_t value, uint8_t width = 1);
KELSIM_API uint32_t Port(uint16_t port, uint8_t width = 1);
KELSIM_API void PushFifo(uint16_t port, const std::vector<uint8_t>& bytes);
// The state of a watchdog card (Model::wdg).
KELSIM_API WatchdogState Watchdog(int card);

// The next request with `code` on `card` (or kCore) fails with `error`.
KELSIM_API void FailNext(int card, uint32_t code, uint32_t error);
KELSIM_API void SetPollResult(int card, uint32_t error);
KELSIM_API void SetCosRecordSize(int card, uint32_t scheme, uint32_t recordSize);

KELSIM_API void ScriptNextWait(int card, WaitScript script);
// Completes every pending wait on the card: success (error 0) or failure
// with error; each wait's buffer receives the leading record bytes that fit.
// Answers how many waits it completed.
KELSIM_API int FireInterrupt(int card, const std::vector<uint8_t>& records = {},
                             uint32_t error = 0);
KELSIM_API int PendingWaits(int card);
// Blocks until at least `count` waits pend on the card; false after timeoutMs.
KELSIM_API bool WaitForPending(int card, int count, uint32_t timeoutMs);
// Holds the card's next interrupt waits at the driver's door, sent but not
// yet pending, as a thread that loses the processor there leaves them: an
// abort meanwhile finds nothing to end. ReleaseWaits lets them in and
// returns once each has pended (or ended, as a wait does at once).
KELSIM_API void HoldWaits(int card);
// Blocks until at least `count` waits are held at the card's door; false
// after timeoutMs.
KELSIM_API bool WaitForHeld(int card, int count, uint32_t timeoutMs);
KELSIM_API void ReleaseWaits(int card);

KELSIM_API std::vector<Request> Requests();
KELSIM_API std::vector<PortAccess> PortAccesses();
KELSIM_API void ClearLogs();

}  // namespace kelsim::portio
