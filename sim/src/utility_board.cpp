/*
 * Two board models answer vendor control requests that are registered on a UsbBoard.
 * ControllerModel accepts controller-memory writes but tracks only the byte at kCpuControl: its
 * kHoldInReset bit sets the held state, and each release from held counts one restart. FifoModel
 * has four clear requests, each of which discards the IN data queued on its Pipe and logs the
 * request code. It also has a status request that returns the queued byte count as four
 * little-endian bytes. Each Add function creates a model, installs handlers that capture a
 * shared_ptr to it, and hands it to the board.
 */
#include "kelsim/utility_board.h"

#include <algorithm>
#include <cstdint>

namespace kelsim {
namespace {

constexpr uint8_t kReqControllerMemory = 0xA0;
constexpr uint16_t kCpuControl = 0xE600;
constexpr uint8_t kHoldInReset = 0x01;
constexpr uint8_t kReqStatus = 0xB4;
constexpr uint8_t kClearRequests[] = {0x34, 0x35, 0x36, 0x38};

}  // namespace

void ControllerModel::Install(UsbBoard& board, const std::shared_ptr<ControllerModel>& self) {
  board.OnControl(kReqControllerMemory, Direction::Out,
                  [self](const SetupPacket& s, auto data) { return self->Write(s, data); });
}

bool ControllerModel::HeldInReset() const {
  std::lock_guard guard(lock_);
  return held_;
}

uint32_t ControllerModel::Restarts() const {
  std::lock_guard guard(lock_);
  return restarts_;
}

Reply ControllerModel::Write(const SetupPacket& s, std::span<const uint8_t> data) {
  // The sum is taken in 32 bits so it cannot wrap; for example, wValue 0xFFF0 with wLength 0x20
  // gives 0x10010, which stalls.
  if (s.wIndex != 0 || uint32_t{s.wValue} + s.wLength > 0x10000) return Reply::Stall();
  // Writes that do not cover kCpuControl are accepted and ignored. For example, wValue 0xE5F0 with
  // 0x20 bytes spans 0xE5F0 to 0xE60F, so the control byte is data[0x10].
  if (s.wValue > kCpuControl || uint32_t{s.wValue} + data.size() <= kCpuControl) return Reply{};
  const bool hold = (data[kCpuControl - s.wValue] & kHoldInReset) != 0;
  std::lock_guard guard(lock_);
  // Only a change from held to released counts, so repeated releases add no more restarts.
  if (held_ && !hold) ++restarts_;
  held_ = hold;
  return Reply{};
}

void FifoModel::Install(const std::shared_ptr<FifoModel>& self) {
  for (uint8_t request : kClearRequests)
    board_.OnControl(request, Direction::Out, [self, request](const SetupPacket& s, auto) {
      if (s.wValue != 0 || s.wIndex != 0 || s.wLength != 0) return Reply::Stall();
      self->board_.DiscardIn(Pipe);
      std::lock_guard guard(self->lock_);
      self->clears_.push_back(request);
      return Reply{};
    });
  board_.OnControl(kReqStatus, Direction::In, [self](const SetupPacket& s, auto) {
    if (s.wValue != 0 || s.wIndex != 0 || s.wLength != 4) return Reply::Stall();
    // The count is clamped so it fits in four bytes, which are sent least significant first.
    const auto queued = static_cast<uint32_t>(
        std::min<size_t>(self->board_.InQueued(Pipe), UINT32_MAX));
    Reply r;
    for (int i = 0; i < 4; ++i) r.data.push_back(static_cast<uint8_t>(queued >> (8 * i)));
    return r;
  });
}

std::vector<uint8_t> FifoModel::Clears() const {
  std::lock_guard guard(lock_);
  return clears_;
}

void AddControllerModel(UsbBoard& board) {
  auto model = std::make_shared<ControllerModel>();
  model->Install(board, model);
  board.AddModel(model);
}

void AddFifoModel(UsbBoard& board) {
  auto model = std::make_shared<FifoModel>(board);
  model->Install(model);
  board.AddModel(model);
}

}  // namespace kelsim
