/*
 * Simulates a board's EEPROM and flash as byte images reached through vendor control requests.
 * EepromModel starts zeroed with a boot marker and the product ID. It writes the board's serial
 * into itself on the first access after the board has one. FlashModel starts erased to 0xFF, is
 * addressed in 16-bit words and is erased one sector at a time. Install registers request handlers
 * that hold a shared_ptr to the model, and the Add functions build, install and hand each model to
 * the board; each model's lock serializes its accesses.
 */
#include "kelsim/storage_board.h"

#include <algorithm>
#include <stdexcept>

namespace kelsim {
namespace {

constexpr uint8_t kReqEeprom = 0xA2;
constexpr uint8_t kReqFlash = 0xB5;
constexpr uint8_t kReqErase = 0xFC;
constexpr uint8_t kBootFromEeprom = 0xC2;

// Sums in 64 bits so two 32-bit values cannot wrap: address 0xFFFFFFFF with size 2 gives
// 0x100000001, beyond any end, and throws instead of passing as 1.
void CheckRange(uint64_t address, uint64_t size, size_t end) {
  if (address + size > end) throw std::out_of_range("outside the simulated memory");
}

}  // namespace

// Bytes 3 and 4 hold the product ID low byte first, so 0x8041 stores 0x41 then 0x80; the serial is
// not known yet and is left to Seed.
EepromModel::EepromModel(UsbBoard& board) : board_(board), bytes_(Size, 0) {
  const uint16_t pid = board.Pid();
  bytes_[0] = kBootFromEeprom;
  bytes_[3] = static_cast<uint8_t>(pid);
  bytes_[4] = static_cast<uint8_t>(pid >> 8);
}

// Each handler captures the shared_ptr, so the board's handler table keeps the model alive; reads
// and writes share one request code and differ only in direction.
void EepromModel::Install(const std::shared_ptr<EepromModel>& self) {
  board_.OnControl(kReqEeprom, Direction::In,
                   [self](const SetupPacket& s, auto data) { return self->Request(s, data, true); });
  board_.OnControl(kReqEeprom, Direction::Out, [self](const SetupPacket& s, auto data) {
    return self->Request(s, data, false);
  });
}

// Called with lock_ held by Read and Write. A serial of zero leaves seeded_ false, so each access
// retries until the board has one. Once seeded, the serial bytes are never rewritten, and a host's
// writes to them stay.
void EepromModel::Seed() const {
  if (seeded_) return;
  const uint64_t serial = board_.Serial();
  if (serial == 0) return;  // not plugged yet
  // Eight bytes, low byte first, starting at SerialAddress.
  for (uint32_t i = 0; i < 8; ++i) bytes_[SerialAddress + i] = static_cast<uint8_t>(serial >> (8 * i));
  seeded_ = true;
}

// The range check runs before the lock and throws std::out_of_range to a direct caller; control
// requests are bounded in Request first and stall instead.
std::vector<uint8_t> EepromModel::Read(uint32_t address, uint32_t size) const {
  CheckRange(address, size, Size);
  std::lock_guard guard(lock_);
  Seed();
  return {bytes_.begin() + address, bytes_.begin() + address + size};
}

void EepromModel::Write(uint32_t address, std::span<const uint8_t> data) {
  CheckRange(address, data.size(), Size);
  std::lock_guard guard(lock_);
  Seed();
  std::ranges::copy(data, bytes_.begin() + address);
}

Reply EepromModel::Request(const SetupPacket& s, std::span<const uint8_t> data, bool in) {
  // wValue is the byte address and wLength the size. Widening to 32 bits keeps, e.g., wValue
  // 0xFFF0 plus wLength 0x20 from wrapping, and a nonzero wIndex stalls.
  if (s.wIndex != 0 || uint32_t{s.wValue} + s.wLength > Size) return Reply::Stall();
  if (in) return Reply{Read(s.wValue, s.wLength)};
  // An OUT request writes the data it carries, whose size Write checks again.
  Write(s.wValue, data);
  return Reply{};
}

// Widened to size_t before multiplying; every byte starts at 0xFF, the erased state.
FlashModel::FlashModel(UsbBoard& board, uint32_t sectors)
    : board_(board), sectors_(sectors), bytes_(size_t{sectors} * SectorSize, 0xFF) {}

void FlashModel::Install(const std::shared_ptr<FlashModel>& self) {
  board_.OnControl(kReqFlash, Direction::In,
                   [self](const SetupPacket& s, auto data) { return self->Transfer(s, data, true); });
  board_.OnControl(kReqFlash, Direction::Out, [self](const SetupPacket& s, auto data) {
    return self->Transfer(s, data, false);
  });
  board_.OnControl(kReqErase, Direction::Out,
                   [self](const SetupPacket& s, auto) { return self->Erase(s); });
}

std::vector<uint8_t> FlashModel::Read(uint32_t address, uint32_t size) const {
  CheckRange(address, size, bytes_.size());
  std::lock_guard guard(lock_);
  return {bytes_.begin() + address, bytes_.begin() + address + size};
}

void FlashModel::Write(uint32_t address, std::span<const uint8_t> data) {
  CheckRange(address, data.size(), bytes_.size());
  std::lock_guard guard(lock_);
  std::ranges::copy(data, bytes_.begin() + address);
}

Reply FlashModel::Transfer(const SetupPacket& s, std::span<const uint8_t> data, bool in) {
  // wIndex supplies the high and wValue the low 16 bits of a word address, which is doubled into
  // bytes: wIndex 1 with wValue 0x0010 reaches byte 0x20020.
  const uint64_t address = 2 * (uint64_t{s.wIndex} << 16 | s.wValue);
  // Oversized or out-of-range transfers stall here rather than reaching CheckRange.
  if (s.wLength > MaxTransfer || address + s.wLength > bytes_.size()) return Reply::Stall();
  const auto at = static_cast<uint32_t>(address);
  if (in) return Reply{Read(at, s.wLength)};
  Write(at, data);
  return Reply{};
}

// wIndex names the sector and must be below the count; wValue and wLength must be zero. Write
// copies bytes as given, so in this model no erase is needed before writing.
Reply FlashModel::Erase(const SetupPacket& s) {
  if (s.wValue != 0 || s.wLength != 0 || s.wIndex >= sectors_) return Reply::Stall();
  std::lock_guard guard(lock_);
  std::fill_n(bytes_.begin() + size_t{s.wIndex} * SectorSize, SectorSize, uint8_t{0xFF});
  return Reply{};
}

// Install runs before AddModel, so the handlers are in place by the time the board lists the
// model.
void AddEepromModel(UsbBoard& board) {
  auto model = std::make_shared<EepromModel>(board);
  model->Install(model);
  board.AddModel(model);
}

void AddFlashModel(UsbBoard& board, uint32_t sectors) {
  auto model = std::make_shared<FlashModel>(board, sectors);
  model->Install(model);
  board.AddModel(model);
}

}  // namespace kelsim
