/*
 * Simulates a USB loader controller that holds a 64 KiB memory image. Vendor OUT control requests
 * under kReqLoad copy their data into the image and mark each byte as written. When a write that
 * covers the reset register byte clears its bit 0 while it was set, the image is released. The
 * image is then searched for a fully written device descriptor, and if one is found the board
 * leaves the bus and is plugged again under that descriptor's product ID. AddLoaderModel creates
 * the model, registers its handler and attaches it to the board.
 */
#include "kelsim/loader_board.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace kelsim {
namespace {

constexpr uint8_t kReqLoad = 0xA0;
constexpr size_t kMemory = 0x10000;
constexpr size_t kResetRegister = 0xE600;
constexpr size_t kDescriptorBytes = 18;
constexpr size_t kProductIdOffset = 10;

}  // namespace

// Owned by LoaderModel. memory and written are both kMemory long, so any address from a 16-bit
// wValue indexes both. The image counts as held in reset until a write clears bit 0 of the reset
// register byte.
struct LoaderModel::State {
  explicit State(UsbBoard& b) : board(b), memory(kMemory, 0), written(kMemory, false) {}

  UsbBoard& board;
  mutable std::mutex lock;
  std::vector<uint8_t> memory;
  std::vector<bool> written;
  bool held = true;

  // Under the lock: the product ID of the first device descriptor written.
  std::optional<uint16_t> ImageProduct() const {
    // Scans upward from address 0, so the lowest match wins. A match starts with 0x12 0x01 and
    // needs all kDescriptorBytes bytes marked written, so zeros left from the initial fill never
    // count. The product ID is little-endian: bytes 0x34 0x12 at offset 10 give 0x1234.
    for (size_t a = 0; a + kDescriptorBytes <= kMemory; ++a) {
      if (memory[a] != 0x12 || memory[a + 1] != 0x01) continue;
      if (!std::all_of(written.begin() + a, written.begin() + a + kDescriptorBytes,
                       [](bool w) { return w; }))
        continue;
      return static_cast<uint16_t>(memory[a + kProductIdOffset] |
                                   memory[a + kProductIdOffset + 1] << 8);
    }
    return std::nullopt;
  }

  // The product the released image enumerates as, when it is let run now.
  std::optional<uint16_t> Write(size_t address, std::span<const uint8_t> data) {
    std::lock_guard guard(lock);
    std::copy(data.begin(), data.end(), memory.begin() + static_cast<ptrdiff_t>(address));
    std::fill_n(written.begin() + static_cast<ptrdiff_t>(address), data.size(), true);
    // Only a write whose range [address, address+size) contains kResetRegister can change held.
    // For example, 2 bytes at 0xE5FF cover it, but 1 byte at 0xE5FF does not.
    if (address > kResetRegister || address + data.size() <= kResetRegister) return std::nullopt;
    const bool wasHeld = held;
    held = (memory[kResetRegister] & 1) != 0;
    // Only the step from held to not held is a release. Setting bit 0, or writing it as 0 again
    // while already running, returns nothing.
    if (!wasHeld || held) return std::nullopt;
    return ImageProduct();
  }

  Reply Load(const SetupPacket& s, std::span<const uint8_t> data) {
    // Stalls when wIndex is nonzero, the data is empty, or the write would run past the image:
    // wValue 0xFFF0 with 32 bytes ends at 0x10010.
    if (s.wIndex != 0 || data.empty() || s.wValue + data.size() > kMemory) return Reply::Stall();
    // Renumerate runs after Write has dropped the lock, so the bus calls happen unlocked.
    if (const std::optional<uint16_t> pid = Write(s.wValue, data)) Renumerate(*pid);
    return Reply{};
  }

  // The controller drops off the bus and comes back as the image's product.
  void Renumerate(uint16_t pid) {
    // The serial and the rest of the board's config carry over; only pid and transport change.
    BoardConfig product = board.Config();
    product.pid = pid;
    product.transport = Transport::CyUsb3;
    product.serial = board.Serial();
    Bus& bus = Bus::Instance();
    bus.Unplug(board.shared_from_this());
    try {
      bus.Plug(product);
    } catch (const std::invalid_argument&) {
      // A board under that path is on the bus already: this one stays off.
    }
  }
};

LoaderModel::LoaderModel(UsbBoard& board) : state_(std::make_unique<State>(board)) {}

LoaderModel::~LoaderModel() = default;

void LoaderModel::Install(const std::shared_ptr<LoaderModel>& self) {
  State* s = state_.get();
  // The handler holds self, so the model and its State live as long as the board keeps the
  // handler; s points into that State.
  s->board.OnControl(kReqLoad, Direction::Out,
                     [self, s](const SetupPacket& setup, std::span<const uint8_t> data) {
                       return s->Load(setup, data);
                     });
}

bool LoaderModel::HeldInReset() const {
  std::lock_guard guard(state_->lock);
  return state_->held;
}

std::vector<uint8_t> LoaderModel::Memory(uint16_t address, size_t length) const {
  std::lock_guard guard(state_->lock);
  // The range is cut at the image's end, so a length past it yields fewer bytes and length 0
  // yields an empty vector.
  const size_t end = std::min(kMemory, size_t{address} + length);
  return {state_->memory.begin() + address, state_->memory.begin() + static_cast<ptrdiff_t>(end)};
}

void AddLoaderModel(UsbBoard& board) {
  auto model = std::make_shared<LoaderModel>(board);
  model->Install(model);
  board.AddModel(model);
}

}  // namespace kelsim
