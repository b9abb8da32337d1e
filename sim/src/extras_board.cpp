/*
 * Simulates a set of extra vendor requests. One OUT request picks a setting by wIndex, and four IN
 * requests read tables and status, all under one lock. Settings written by the host are kept for
 * test code through getters, and status values the host reads are set by test code through
 * setters. Every request except the tick divisor needs the Firmware20 check to pass.
 */
#include "kelsim/extras_board.h"

#include <algorithm>

#include "kelsim/products.h"

namespace kelsim {
namespace {

constexpr uint8_t kReqExtras = 0x3C;
constexpr uint8_t kReqWatchdogStatus = 0x2E;
constexpr uint8_t kReqLatches = 0x14;
constexpr uint8_t kReqDebounced = 0x15;

// wIndex selectors of the OUT request; kGetDefaults and kWatchdog also select IN reads.
constexpr uint16_t kSave = 0x10;
constexpr uint16_t kFactory = 0x11;
constexpr uint16_t kGetDefaults = 0x20;
constexpr uint16_t kSetDefaults = 0x22;
constexpr uint16_t kWatchdog = 0x41;
constexpr uint16_t kDebounce = 0x51;
constexpr uint16_t kLatchDivisor = 0x63;
constexpr uint16_t kPwm = 0x71;
constexpr uint16_t kAutomapTable = 0x81;
constexpr uint16_t kAutomapClear = 0x82;
constexpr uint16_t kAutomapEntry = 0x84;
constexpr uint16_t kTickDivisor = 0x8001;

constexpr uint32_t kMaxTable = 1024;
constexpr uint32_t kMaxAutomap = 64;
// A PWM block must be exactly this many bytes and start with kPwmMark.
constexpr uint32_t kPwmBlock = 18;
constexpr uint8_t kPwmMark = 0x64;

std::vector<uint8_t> Bytes(std::span<const uint8_t> data) { return {data.begin(), data.end()}; }

}  // namespace

// The latch record holds 3 bytes per DIO byte, and the watchdog status starts as two zero bytes.
ExtrasModel::ExtrasModel(UsbBoard& board, uint32_t dioBytes)
    : board_(board),
      dioBytes_(dioBytes),
      watchdogStatus_(2, 0),
      debounced_(dioBytes, 0),
      latches_(3 * dioBytes, 0) {}

void ExtrasModel::Install(const std::shared_ptr<ExtrasModel>& self) {
  // Each handler holds the shared_ptr, so the model lives as long as the board keeps the handler.
  board_.OnControl(kReqExtras, Direction::Out,
                   [self](const SetupPacket& s, auto data) { return self->Out(s, data); });
  for (uint8_t request : {kReqExtras, kReqWatchdogStatus, kReqLatches, kReqDebounced})
    board_.OnControl(request, Direction::In,
                     [self](const SetupPacket& s, auto) { return self->In(s); });
}

Reply ExtrasModel::Out(const SetupPacket& s, std::span<const uint8_t> data) {
  const size_t n = data.size();
  std::lock_guard guard(lock_);
  // The tick divisor is accepted whatever the firmware and kept as 0xFFFF − wValue; wValue 0xFFFE
  // keeps 1.
  if (s.wIndex == kTickDivisor) {
    if (n != 0) return Reply::Stall();
    tickDivisor_ = static_cast<uint16_t>(0xFFFF - s.wValue);
    return Reply{};
  }
  if (!Firmware20()) return Reply::Stall();
  // Save, factory restore and set-defaults need wValue to equal GuardWord; every other selector
  // needs 0.
  const bool guarded = s.wIndex == kSave || s.wIndex == kFactory || s.wIndex == kSetDefaults;
  if (s.wValue != (guarded ? GuardWord : 0)) return Reply::Stall();
  switch (s.wIndex) {
    case kSave:
      if (n != 0) return Reply::Stall();
      ++counts_.saves;
      return Reply{};
    case kFactory:
      if (n != 0) return Reply::Stall();
      ++counts_.factoryRestores;
      defaults_.clear();
      return Reply{};
    case kSetDefaults:
      if (n > kMaxTable) return Reply::Stall();
      defaults_ = Bytes(data);
      return Reply{};
    case kWatchdog:
      // A timeout of two bytes, low byte first, then up to kMaxTable configuration bytes.
      if (n < 2 || n > kMaxTable + 2) return Reply::Stall();
      timeout_ = static_cast<uint16_t>(data[0] | data[1] << 8);
      watchdogConfig_ = Bytes(data.subspan(2));
      return Reply{};
    case kDebounce:
      if (n > kMaxTable) return Reply::Stall();
      debounceConfig_ = Bytes(data);
      return Reply{};
    case kLatchDivisor:
      if (n != 1) return Reply::Stall();
      latchDivisor_ = data[0];
      return Reply{};
    case kPwm:
      if (n != kPwmBlock || data[0] != kPwmMark) return Reply::Stall();
      pwm_ = Bytes(data);
      return Reply{};
    case kAutomapTable:
      // A whole table replaces the old one, with an even length of at most 64 bytes; each entry
      // request appends one two-byte pair.
      if (n > kMaxAutomap || n % 2 != 0) return Reply::Stall();
      automap_ = Bytes(data);
      return Reply{};
    case kAutomapClear:
      if (n != 0) return Reply::Stall();
      automap_.clear();
      return Reply{};
    case kAutomapEntry:
      if (n != 2) return Reply::Stall();
      automap_.insert(automap_.end(), data.begin(), data.end());
      return Reply{};
    default:
      return Reply::Stall();
  }
}

Reply ExtrasModel::In(const SetupPacket& s) {
  std::lock_guard guard(lock_);
  // Every IN request needs wValue 0.
  if (!Firmware20() || s.wValue != 0) return Reply::Stall();
  switch (s.bRequest) {
    case kReqExtras:
      if (s.wIndex != kGetDefaults || s.wLength > kMaxTable) return Reply::Stall();
      return Reply{defaults_};
    case kReqWatchdogStatus:
      if (s.wIndex != kWatchdog || s.wLength > kMaxTable) return Reply::Stall();
      ++counts_.watchdogReads;
      return Reply{watchdogStatus_};
    case kReqLatches: {
      if (s.wIndex != 0 || s.wLength != 3 * dioBytes_) return Reply::Stall();
      ++counts_.latchReads;
      // A read returns the record and then zeroes it, so later reads see zeros until
      // SetLatchRecord supplies a new one.
      Reply r{latches_};
      std::ranges::fill(latches_, 0);
      return r;
    }
    case kReqDebounced:
      if (s.wIndex != 0 || s.wLength != dioBytes_) return Reply::Stall();
      return Reply{debounced_};
    default:
      return Reply::Stall();
  }
}

ExtrasModel::Counts ExtrasModel::Counted() const {
  std::lock_guard guard(lock_);
  return counts_;
}

std::vector<uint8_t> ExtrasModel::DefaultsTable() const {
  std::lock_guard guard(lock_);
  return defaults_;
}

void ExtrasModel::SetDefaultsTable(std::vector<uint8_t> table) {
  std::lock_guard guard(lock_);
  defaults_ = std::move(table);
}

uint16_t ExtrasModel::WatchdogTimeout() const {
  std::lock_guard guard(lock_);
  return timeout_;
}

std::vector<uint8_t> ExtrasModel::WatchdogConfig() const {
  std::lock_guard guard(lock_);
  return watchdogConfig_;
}

void ExtrasModel::SetWatchdogStatus(std::vector<uint8_t> status) {
  std::lock_guard guard(lock_);
  watchdogStatus_ = std::move(status);
}

std::vector<uint8_t> ExtrasModel::DebounceConfig() const {
  std::lock_guard guard(lock_);
  return debounceConfig_;
}

void ExtrasModel::SetDebouncedInputs(std::vector<uint8_t> inputs) {
  std::lock_guard guard(lock_);
  debounced_ = std::move(inputs);
}

uint8_t ExtrasModel::LatchDivisor() const {
  std::lock_guard guard(lock_);
  return latchDivisor_;
}

void ExtrasModel::SetLatchRecord(std::vector<uint8_t> record) {
  std::lock_guard guard(lock_);
  latches_ = std::move(record);
}

std::vector<uint8_t> ExtrasModel::PwmBlock() const {
  std::lock_guard guard(lock_);
  return pwm_;
}

std::vector<uint8_t> ExtrasModel::AutomapTable() const {
  std::lock_guard guard(lock_);
  return automap_;
}

std::optional<uint16_t> ExtrasModel::TickDivisor() const {
  std::lock_guard guard(lock_);
  return tickDivisor_;
}

void AddExtrasModel(UsbBoard& board) {
  const DioParams* dio = FindDio(board.Pid());
  // The DIO byte count comes from the product table by pid, and is 0 when the product has none.
  auto model = std::make_shared<ExtrasModel>(board, dio != nullptr ? dio->bytes : 0);
  model->Install(model);
  board.AddModel(model);
}

}  // namespace kelsim
