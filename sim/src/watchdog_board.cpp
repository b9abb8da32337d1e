/*
 * Simulates a watchdog and I/O board through vendor control requests. kReqWatchdog reads the
 * config or status block, and its writes set the config, switch on analog inputs, or run timer
 * commands. kReqInputs reads the input block, and its writes set outputs or debounce bits. Timer
 * state lives in wdg_ with deadline_. Each path that looks at it calls Settle first, and each
 * timer command that reaches the end calls Reschedule, so a run-out record waits on EventPipe only
 * while the timer is running and armed. Input blocks flagged as events go to ChangePipe, and all
 * state is guarded by lock_.
 */
#include "kelsim/watchdog_board.h"

#include <algorithm>

namespace kelsim {
namespace {

constexpr uint8_t kReqWatchdog = 0x40;
constexpr uint8_t kReqInputs = 0x10;
constexpr uint16_t kStop = 0x44;
constexpr uint16_t kEndEventWait = 0x49;
constexpr uint16_t kEndChangeWait = 0x4A;
constexpr uint16_t kPet = 0x50;
constexpr uint16_t kStart = 0x52;
constexpr uint16_t kTimeout = 0x54;
constexpr uint16_t kArm = 0x69;
constexpr uint16_t kAnalogSwitch = 1;
constexpr uint16_t kDebounce = 0xFFFF;
constexpr uint8_t kStatusRunning = 1;
constexpr uint8_t kStatusArmed = 2;
constexpr uint8_t kStatusRanOut = 4;

// The constructor copies these bytes into wdg_.config; a config write overwrites them from byte 0.
constexpr std::array<uint8_t, WatchdogModel::ConfigBytes> kPowerOnConfig = {
    14, 1, 0, 10, 0, 1, 1, 1, 0, 1, 255, 0, 0, 0};

// Byte 4 of a record: bit 0 tells the event; the others carry flags of the
// firmware's own, set here so that only bit 0 can pass for the event.
constexpr uint8_t kRecordFlags = 0xA4;
constexpr uint8_t kEvent = kRecordFlags | 1;
constexpr uint8_t kEnded = kRecordFlags;

// A record is five bytes, all zero except the flags at index 4.
std::vector<uint8_t> EventRecord(uint8_t flags) { return {0, 0, 0, 0, flags}; }

// Little-endian: v 0x1234 puts 0x34 at out[at] and 0x12 at out[at+1]; the caller must keep at+1
// inside out.
void PutWord(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

WatchdogModel::WatchdogModel(UsbBoard& board) : board_(board) { wdg_.config = kPowerOnConfig; }

void WatchdogModel::Install(const std::shared_ptr<WatchdogModel>& self) {
  board_.OnControl(kReqWatchdog, Direction::In,
                   [self](const SetupPacket& s, auto) { return self->ReadBlock(s); });
  board_.OnControl(kReqWatchdog, Direction::Out, [self](const SetupPacket& s, auto data) {
    return self->WriteRequest(s, data);
  });
  board_.OnControl(kReqInputs, Direction::In,
                   [self](const SetupPacket& s, auto) { return self->ReadInputs(s); });
  board_.OnControl(kReqInputs, Direction::Out,
                   [self](const SetupPacket& s, auto) { return self->WriteOutputs(s); });
}

void WatchdogModel::SetInputs(const Inputs& inputs) {
  std::lock_guard guard(lock_);
  inputs_ = inputs;
}

WatchdogModel::Inputs WatchdogModel::GetInputs() const {
  std::lock_guard guard(lock_);
  return inputs_;
}

void WatchdogModel::FireChangeOfState() {
  std::lock_guard guard(lock_);
  board_.PushPacket(ChangePipe, InputBlock(kEvent));
}

void WatchdogModel::Expire() {
  // Expire forces a run-out now whatever the deadline. A record is pushed at once only if armed,
  // and since running is now false, Reschedule only cancels the pending record.
  std::lock_guard guard(lock_);
  const auto now = Clock::now();
  Settle(now);
  if (wdg_.armed) board_.PushPacket(EventPipe, EventRecord(kEvent));
  wdg_.armed = false;
  wdg_.running = false;
  wdg_.ranOut = true;
  Reschedule(now);
}

// Not const, because Settle may apply an overdue run-out before the copy is returned.
WatchdogModel::Watchdog WatchdogModel::WatchdogState() {
  std::lock_guard guard(lock_);
  Settle(Clock::now());
  return wdg_;
}

void WatchdogModel::SetTemperatureWord(uint16_t raw) {
  std::lock_guard guard(lock_);
  temperature_ = raw;
}

uint8_t WatchdogModel::Outputs() const {
  std::lock_guard guard(lock_);
  return outputs_;
}

uint8_t WatchdogModel::Debounce() const {
  std::lock_guard guard(lock_);
  return debounce_;
}

bool WatchdogModel::AnalogOn() const {
  std::lock_guard guard(lock_);
  return analogOn_;
}

// The event record of a run-out is scheduled at the deadline whenever the
// watchdog runs with the event armed, so a read blocked on the pipe wakes
// then; the state catches up lazily at the next look.
void WatchdogModel::Settle(Clock::time_point now) {
  // A timeout of 0 never runs out, and the watchdog stays running.
  if (!wdg_.running || wdg_.timeoutSeconds == 0 || now < deadline_) return;
  wdg_.running = false;
  wdg_.ranOut = true;
  wdg_.armed = false;
}

void WatchdogModel::Reschedule(Clock::time_point now) {
  // The pending record is cancelled before a new one is scheduled at deadline_, so a pet that
  // moves the deadline also moves the wake-up.
  board_.CancelScheduled(EventPipe, now);
  if (wdg_.running && wdg_.armed && wdg_.timeoutSeconds != 0)
    board_.ScheduleIn(EventPipe, EventRecord(kEvent), deadline_);
}

void WatchdogModel::SetTimeout(uint16_t seconds, Clock::time_point now) {
  wdg_.timeoutSeconds = seconds;
  // The deadline is set even for 0 seconds; Settle and Reschedule ignore it then. A timeout of 10
  // set at time t gives t+10s.
  deadline_ = now + std::chrono::seconds(seconds);
}

std::vector<uint8_t> WatchdogModel::InputBlock(uint8_t flags) const {
  // Layout: byte 0 is the length, bytes 2-3 the timestamp, byte 4 the flags, then two-byte analog
  // words from byte 9, so analog[2] lands in bytes 13-14. Analog words read as zero until the
  // analog switch is on.
  std::vector<uint8_t> b(InputBytes, 0);
  b[0] = static_cast<uint8_t>(InputBytes);
  PutWord(b, 2, inputs_.timestamp);
  b[4] = flags;
  b[5] = inputs_.raw5;
  b[6] = inputs_.digital;
  b[7] = inputs_.latchA;
  b[8] = inputs_.latchB;
  for (size_t i = 0; i < inputs_.analog.size(); ++i)
    PutWord(b, 9 + 2 * i, analogOn_ ? inputs_.analog[i] : 0);
  b[21] = inputs_.raw21;
  b[24] = inputs_.raw24;
  b[26] = inputs_.raw26;
  return b;
}

// ---- Requests ---------------------------------------------------------------

Reply WatchdogModel::ReadBlock(const SetupPacket& s) {
  if (s.wValue != 0 || s.wIndex != 0 || (s.wLength != ConfigBytes && s.wLength != StatusBytes))
    return Reply::Stall();
  std::lock_guard guard(lock_);
  Settle(Clock::now());
  Reply r{{wdg_.config.begin(), wdg_.config.end()}};
  // A ConfigBytes read returns only the config. The status read pads it with zeros and adds the
  // temperature at 15-16, status bits at 17 (running and armed give 3) and the timeout at 18-19.
  if (s.wLength == ConfigBytes) return r;
  r.data.resize(StatusBytes, 0);
  PutWord(r.data, 15, temperature_);
  r.data[17] = static_cast<uint8_t>((wdg_.running ? kStatusRunning : 0) |
                                    (wdg_.armed ? kStatusArmed : 0) |
                                    (wdg_.ranOut ? kStatusRanOut : 0));
  PutWord(r.data, 18, wdg_.timeoutSeconds);
  return r;
}

Reply WatchdogModel::WriteRequest(const SetupPacket& s, std::span<const uint8_t> data) {
  if (s.wIndex == 0) {
    // A config write copies data from byte 0 and leaves later bytes as they were; its length must
    // be 1 to ConfigBytes.
    if (s.wValue != 0 || s.wLength == 0 || s.wLength > ConfigBytes) return Reply::Stall();
    std::lock_guard guard(lock_);
    std::copy(data.begin(), data.end(), wdg_.config.begin());
    return Reply{};
  }
  if (s.wLength != 0) return Reply::Stall();
  // Only value 1 is accepted, which switches analog on; nothing shown here switches it off.
  if (s.wIndex == kAnalogSwitch) {
    if (s.wValue != 1) return Reply::Stall();
    std::lock_guard guard(lock_);
    analogOn_ = true;
    return Reply{};
  }
  return Command(s);
}

Reply WatchdogModel::Command(const SetupPacket& s) {
  // Only kTimeout carries a value; every other command needs wValue 0.
  if (s.wIndex != kTimeout && s.wValue != 0) return Reply::Stall();
  std::lock_guard guard(lock_);
  const auto now = Clock::now();
  Settle(now);
  switch (s.wIndex) {
    case kStop:
      wdg_.running = false;
      break;
    // Both end-wait commands return before Reschedule and leave the timer schedule alone; each
    // pushes a record with bit 0 clear so that a blocked reader wakes.
    case kEndEventWait:
      board_.PushPacket(EventPipe, EventRecord(kEnded));
      return Reply{};
    case kEndChangeWait:
      board_.PushPacket(ChangePipe, InputBlock(kEnded));
      return Reply{};
    case kPet:
      // Every pet is counted, but the deadline restarts only while running.
      ++wdg_.pets;
      if (wdg_.running) SetTimeout(wdg_.timeoutSeconds, now);
      break;
    case kStart:
      // Start clears ranOut and restarts the deadline from now with the current timeout.
      wdg_.running = true;
      wdg_.ranOut = false;
      SetTimeout(wdg_.timeoutSeconds, now);
      break;
    case kTimeout:
      // Setting the timeout restarts the deadline from now, even when the timer is not running.
      SetTimeout(s.wValue, now);
      break;
    case kArm:
      // Arming pushes nothing by itself; Reschedule then schedules the record if the timer is
      // running with a nonzero timeout.
      wdg_.armed = true;
      break;
    default:
      return Reply::Stall();
  }
  Reschedule(now);
  return Reply{};
}

Reply WatchdogModel::ReadInputs(const SetupPacket& s) {
  if (s.wValue > 1 || s.wIndex != 0 || s.wLength == 0 || s.wLength > InputBytes)
    return Reply::Stall();
  std::lock_guard guard(lock_);
  Reply r{InputBlock(0)};
  // The block is cut to wLength, and byte 0 is rewritten to that length, so wLength 9 returns
  // bytes 0 to 8 with byte 0 set to 9. With wValue 1 the latches are cleared after the copy, so
  // the reply still holds their earlier values.
  r.data.resize(s.wLength);
  r.data[0] = static_cast<uint8_t>(s.wLength);
  if (s.wValue == 1) inputs_.latchA = inputs_.latchB = 0;
  return r;
}

Reply WatchdogModel::WriteOutputs(const SetupPacket& s) {
  if (s.wLength != 0) return Reply::Stall();
  // Index 1 sets bit high to low, so outputs 0x01 with high 3 and low 1 become 0x09. kDebounce
  // uses high as a mask and low as the new values, so debounce 0x0F with wValue 0x3030 becomes
  // 0x3F.
  const auto high = static_cast<uint8_t>(s.wValue >> 8);
  const auto low = static_cast<uint8_t>(s.wValue);
  std::lock_guard guard(lock_);
  switch (s.wIndex) {
    case 0:
      if (high != 0) return Reply::Stall();
      outputs_ = low;
      return Reply{};
    case 1:
      if (high >= 8 || low > 1) return Reply::Stall();
      outputs_ = static_cast<uint8_t>(low ? outputs_ | 1u << high : outputs_ & ~(1u << high));
      return Reply{};
    case kDebounce:
      debounce_ = static_cast<uint8_t>((debounce_ & ~high) | (low & high));
      return Reply{};
    default:
      return Reply::Stall();
  }
}

void AddWatchdogModel(UsbBoard& board) {
  // The handlers capture model, which keeps it alive as long as the board holds them.
  auto model = std::make_shared<WatchdogModel>(board);
  model->Install(model);
  board.AddModel(model);
}

}  // namespace kelsim
