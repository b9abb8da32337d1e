/*
 * Models the vendor requests of an analog-output board. An immediate write sets one output or
 * groups of outputs, and optional requests set a board range or record cleared channel
 * calibrations. A digital-stream board registers only the range request instead: its IN direction
 * returns a range state that tests set, and its OUT direction counts toggles. Handlers capture the
 * model's shared pointer, and accessors copy state under lock_.
 */
#include "kelsim/dac_board.h"

#include <algorithm>

namespace kelsim {
namespace {

constexpr uint8_t kReqImmediate = 0xB3;
constexpr uint8_t kReqRange = 0xB7;
constexpr uint8_t kReqClearCal = 0xF0;
constexpr uint32_t kGroupOutputs = 8;
// A group is one mask byte followed by eight little-endian output words, 17 bytes in all.
constexpr uint32_t kGroupBytes = 1 + 2 * kGroupOutputs;
constexpr uint16_t kRangeStateBytes = 2;

}  // namespace

DacModel::DacModel(UsbBoard& board, const DacParams& params)
    : board_(board), params_(params), outputs_(params.outputs, 0) {}

void DacModel::Install(const std::shared_ptr<DacModel>& self) {
  if (params_.digitalStream) {
    board_.OnControl(kReqRange, Direction::In, [self](const SetupPacket& s, auto) {
      if (s.wValue != 0 || s.wIndex != 0 || s.wLength != kRangeStateBytes) return Reply::Stall();
      std::lock_guard guard(self->lock_);
      return Reply{self->rangeState_};
    });
    board_.OnControl(kReqRange, Direction::Out,
                     [self](const SetupPacket& s, auto) { return self->SetRange(s); });
    return;
  }
  board_.OnControl(kReqImmediate, Direction::Out,
                   [self](const SetupPacket& s, auto data) { return self->Immediate(s, data); });
  if (params_.boardRange)
    board_.OnControl(kReqRange, Direction::Out,
                     [self](const SetupPacket& s, auto) { return self->SetRange(s); });
  if (params_.channelCal)
    board_.OnControl(kReqClearCal, Direction::Out,
                     [self](const SetupPacket& s, auto) { return self->ClearCalibration(s); });
}

Reply DacModel::Immediate(const SetupPacket& s, std::span<const uint8_t> data) {
  // A data stage means grouped writes; without one, wIndex picks the output and wValue is its
  // value.
  if (s.wLength != 0) {
    if (s.wValue != 0 || s.wIndex != 0) return Reply::Stall();
    return Groups(data);
  }
  if (s.wIndex >= params_.outputs) return Reply::Stall();
  std::lock_guard guard(lock_);
  outputs_[s.wIndex] = s.wValue;
  return Reply{};
}

Reply DacModel::Groups(std::span<const uint8_t> data) {
  if (data.size() % kGroupBytes != 0) return Reply::Stall();
  std::vector<std::pair<uint32_t, uint16_t>> changes;
  for (size_t g = 0; g < data.size() / kGroupBytes; ++g) {
    // Bit j of the mask selects output g * 8 + j. For example, a group at g = 1 with mask 0x05
    // sets outputs 8 and 10 from group bytes 1-2 and 5-6.
    const uint8_t* group = data.data() + g * kGroupBytes;
    for (uint32_t j = 0; j < kGroupOutputs; ++j) {
      if ((group[0] >> j & 1) == 0) continue;
      const auto output = static_cast<uint32_t>(g * kGroupOutputs + j);
      if (output >= params_.outputs) return Reply::Stall();
      changes.emplace_back(output, static_cast<uint16_t>(group[1 + 2 * j] | group[2 + 2 * j] << 8));
    }
  }
  // Changes are applied only after every group has passed validation, so a stall leaves all
  // outputs unchanged.
  std::lock_guard guard(lock_);
  for (auto [output, value] : changes) outputs_[output] = value;
  return Reply{};
}

Reply DacModel::SetRange(const SetupPacket& s) {
  if (s.wIndex != 0 || s.wLength != 0) return Reply::Stall();
  std::lock_guard guard(lock_);
  if (params_.digitalStream) {
    if (s.wValue != 0) return Reply::Stall();
    ++toggles_;
  } else {
    range_ = s.wValue;
  }
  return Reply{};
}

Reply DacModel::ClearCalibration(const SetupPacket& s) {
  if (s.wValue != 0 || s.wLength != 0 || s.wIndex >= params_.outputs) return Reply::Stall();
  std::lock_guard guard(lock_);
  // Indices are kept in request order, repeats included.
  cleared_.push_back(s.wIndex);
  return Reply{};
}

std::vector<uint16_t> DacModel::Outputs() const {
  std::lock_guard guard(lock_);
  return outputs_;
}

void DacModel::SetOutputs(std::span<const uint16_t> values) {
  std::lock_guard guard(lock_);
  // Extra values are ignored, and outputs beyond the given values keep their old values.
  std::copy_n(values.begin(), std::min(values.size(), outputs_.size()), outputs_.begin());
}

uint16_t DacModel::Range() const {
  std::lock_guard guard(lock_);
  return range_;
}

uint32_t DacModel::RangeToggles() const {
  std::lock_guard guard(lock_);
  return toggles_;
}

void DacModel::SetRangeState(std::vector<uint8_t> state) {
  std::lock_guard guard(lock_);
  rangeState_ = std::move(state);
}

std::vector<uint16_t> DacModel::ClearedCalibrations() const {
  std::lock_guard guard(lock_);
  return cleared_;
}

void AddDacModel(UsbBoard& board, const DacParams& params) {
  auto model = std::make_shared<DacModel>(board, params);
  model->Install(model);
  board.AddModel(model);
}

}  // namespace kelsim
