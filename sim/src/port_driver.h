// The port-I/O driver object of the simulated machine (kelsim/portio.h).
#pragma once
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "kelsim/portio.h"
#include "win/driver.h"

namespace kelsim::portio {

// A card as the driver holds it: the card and the driver's state for it.
struct Slot {
  int number;
  std::shared_ptr<Card> card;
  bool removed = false;
  std::array<uint32_t, 6> bars{};
  uint32_t openError = 0;
  uint32_t pollError = 0;
  std::map<uint32_t, uint32_t> recordSizes{};
  std::deque<WaitScript> scripts{};
  bool holdWaits = false;
  int heldWaits = 0;
};

struct PendingWait {
  std::shared_ptr<Slot> slot;
  const void* file;
  const win::IoRequest* io;
  std::span<uint8_t> out;
  win::IoCompletion done;
};

class PortDriver final : public win::Driver {
 public:
  std::vector<std::string> InterfacePaths(const GUID& interfaceClass) override;
  bool Owns(std::string_view path) const override;
  DWORD Open(std::string_view path, DWORD, DWORD, std::shared_ptr<win::DeviceFile>& file) override;

  int Add(std::shared_ptr<Card> card);
  void Reset();

  // `slot` is null for the core device.
  bool Serve(const std::shared_ptr<Slot>& slot, uint32_t code, std::span<const uint8_t> in,
             std::span<uint8_t> out, DWORD& returned, DWORD& error);
  // True when the wait was left pending.
  bool StartWait(const std::shared_ptr<Slot>& slot, const void* file, const win::IoRequest& io,
                 std::span<uint8_t> out, win::IoCompletion done);
  int Complete(const std::function<bool(const PendingWait&)>& which,
               const std::vector<uint8_t>& records, uint32_t error);
  Slot& SlotAt(int card);  // the lock held
  // Keeps a wait at the door while its card holds waits (HoldWaits).
  void AwaitDoor(std::unique_lock<std::mutex>& guard, Slot& slot);

  std::mutex lock;
  std::condition_variable waitsChanged;
  std::vector<std::shared_ptr<Slot>> cards;
  uint32_t coreOpenError = 0;
  std::array<uint8_t, 0x10000> ports{};
  std::map<uint16_t, std::deque<uint8_t>> fifos;
  std::map<std::pair<int, uint32_t>, uint32_t> faults;
  std::vector<PendingWait> pending;
  std::vector<Request> requests;
  std::vector<PortAccess> accesses;

 private:
  int CardOfPath(std::string_view path) const;
  uint32_t ReadPort(uint16_t port, uint8_t width);
  void WritePort(uint16_t port, uint8_t width, uint32_t value);
  Card* CardAtPort(uint16_t port, uint16_t& offset);
  uint32_t ServeCard(Slot& s, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                     DWORD& returned);
  uint32_t ServePorts(uint16_t base, uint32_t code, std::span<const uint8_t> in,
                      std::span<uint8_t> out, DWORD& returned);
};

}  // namespace kelsim::portio
