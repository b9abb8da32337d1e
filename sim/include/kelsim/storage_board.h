// The storage firmware models:
//   - the 8 KB configuration EEPROM every board carries: IN and OUT 0xA2,
//     wValue the byte address, wIndex 0, the data stage the bytes from there
//     on. A request that runs past 0x1FFF stalls.
//   - the 2 MB flash of the boards the product table gives one, in sectors of
//     64 KB: IN and OUT 0xB5 move up to 4096 bytes at byte address
//     2 × (wIndex × 65536 + wValue); OUT 0xFC (wValue 0, no data) erases
//     sector wIndex. A request past the end, or longer than 4096 bytes,
//     stalls, and so does an erase of a sector the flash lacks.
//
// The EEPROM holds at 0x1DF8 the board's serial number (64 bits, low byte
// first, the serial the bus gave it) once the board is plugged; its boot
// byte 0 is 0xC2 (firmware in the EEPROM), followed by the vendor and
// product IDs, low byte first. Every other byte, the calibration reference
// word at 0x1DF2 and the user area from 0x1E00 among them, starts at 0.
//
// Where the library leaves the firmware open, the model does the simplest
// consistent thing: a fresh flash reads 0xFF, an erase sets its sector back
// to 0xFF, and a write stores its bytes as they come (no erase needed).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kelsim/usb.h"

namespace kelsim {

class KELSIM_API EepromModel final : public BoardModel {
 public:
  static constexpr uint32_t Size = 0x2000;
  static constexpr uint32_t SerialAddress = 0x1DF8;

  explicit EepromModel(UsbBoard& board);
  void Install(const std::shared_ptr<EepromModel>& self);

  // The bytes a test sets or checks; the range must lie inside the EEPROM.
  std::vector<uint8_t> Read(uint32_t address, uint32_t size) const;
  void Write(uint32_t address, std::span<const uint8_t> data);

 private:
  Reply Request(const SetupPacket& setup, std::span<const uint8_t> data, bool in);
  // Under lock_: puts the serial in place once the bus has given one.
  void Seed() const;

  UsbBoard& board_;
  mutable std::mutex lock_;
  mutable std::vector<uint8_t> bytes_;
  mutable bool seeded_ = false;
};

class KELSIM_API FlashModel final : public BoardModel {
 public:
  static constexpr uint32_t SectorSize = 0x10000;
  static constexpr uint32_t MaxTransfer = 4096;

  explicit FlashModel(UsbBoard& board, uint32_t sectors);
  void Install(const std::shared_ptr<FlashModel>& self);

  std::vector<uint8_t> Read(uint32_t address, uint32_t size) const;
  void Write(uint32_t address, std::span<const uint8_t> data);

 private:
  Reply Transfer(const SetupPacket& setup, std::span<const uint8_t> data, bool in);
  Reply Erase(const SetupPacket& setup);

  UsbBoard& board_;
  const uint32_t sectors_;
  mutable std::mutex lock_;
  std::vector<uint8_t> bytes_;
};

// Adds the EEPROM to a board; every board plugged by the bus has it.
KELSIM_API void AddEepromModel(UsbBoard& board);
// Adds a flash of `sectors` 64 KB sectors to a board.
KELSIM_API void AddFlashModel(UsbBoard& board, uint32_t sectors);

}  // namespace kelsim
