/*
 * Models a USB counter board made of CounterParams.blocks Chip8254 chips. It answers vendor
 * control requests that read, program and load counters and, on gate-selectable boards, requests
 * that select a gate or wait on gates. Tests drive each counter's gate and clock through a
 * per-counter script of steps, and each counter-read request consumes one step from every script
 * before it samples. While a wait is active, a rising gate on a named counter pushes that
 * counter's value to one of two IN pipes. State sits behind lock_, and the board pushes, pipe
 * endings and control hooks run only after the lock is released, using events or copies gathered
 * under it.
 */
#include "kelsim/counter_board.h"

#include <numeric>

namespace kelsim {
namespace {

constexpr uint8_t kReqRead = 0x20;
constexpr uint8_t kReqControl = 0x21;
constexpr uint8_t kReqLoad = 0x22;
constexpr uint8_t kReqControlLoad = 0x23;
constexpr uint8_t kReqSelectGate = 0x24;
constexpr uint8_t kReqReadAll = 0x25;
constexpr uint8_t kReqReadLatched = 0x26;
constexpr uint8_t kReqWaitGates = 0x27;
constexpr uint8_t kReqEndWait = 0x29;
constexpr uint8_t kGatePipeA = 0x82;
constexpr uint8_t kGatePipeB = 0x86;
// ReadAll expects this many bytes per block in wLength, before any extra bytes.
constexpr uint32_t kBytesPerBlock = 6;

}  // namespace

// gates_ starts high for every counter, so a script's first high step is not a rising edge for the
// model.
CounterModel::CounterModel(UsbBoard& board, CounterParams params)
    : board_(board), params_(params), chips_(params.blocks),
      scripts_(params.blocks * Chip8254::Counters), gates_(scripts_.size(), true) {}

// Each handler captures self, so the board's handler table keeps the model alive; kReqControlLoad
// is registered in both directions, and the IN form also returns the counter value.
void CounterModel::Install(const std::shared_ptr<CounterModel>& self) {
  board_.OnControl(kReqRead, Direction::In,
                   [self](const SetupPacket& s, auto) { return self->ReadOne(s); });
  board_.OnControl(kReqControl, Direction::Out,
                   [self](const SetupPacket& s, auto) { return self->WriteControl(s); });
  board_.OnControl(kReqLoad, Direction::Out,
                   [self](const SetupPacket& s, auto) { return self->LoadCount(s); });
  board_.OnControl(kReqControlLoad, Direction::Out,
                   [self](const SetupPacket& s, auto) { return self->ControlAndLoad(s, false); });
  board_.OnControl(kReqControlLoad, Direction::In,
                   [self](const SetupPacket& s, auto) { return self->ControlAndLoad(s, true); });
  board_.OnControl(kReqReadAll, Direction::In,
                   [self](const SetupPacket& s, auto) { return self->ReadAll(s, 0); });
  board_.OnControl(kReqReadLatched, Direction::In,
                   [self](const SetupPacket& s, auto) { return self->ReadAll(s, 1); });
  // Gate selection and wait requests are registered only on gate-selectable boards.
  if (!params_.gateSelectable) return;
  board_.OnControl(kReqSelectGate, Direction::Out,
                   [self](const SetupPacket& s, auto) { return self->SelectGate(s); });
  board_.OnControl(kReqWaitGates, Direction::Out,
                   [self](const SetupPacket& s, auto) { return self->Wait(s, true); });
  board_.OnControl(kReqEndWait, Direction::Out,
                   [self](const SetupPacket& s, auto) { return self->Wait(s, false); });
}

void CounterModel::Script(unsigned counter, std::vector<Step> steps) {
  std::lock_guard guard(lock_);
  // Replaces any steps still queued for that counter.
  scripts_.at(counter).assign(steps.begin(), steps.end());
}

size_t CounterModel::StepsLeft() const {
  std::lock_guard guard(lock_);
  return std::accumulate(scripts_.begin(), scripts_.end(), size_t{0},
                         [](size_t n, const auto& s) { return n + s.size(); });
}

uint64_t CounterModel::Reads() const {
  std::lock_guard guard(lock_);
  return reads_;
}

// Splits a gate-high pulse of width clocks into steps of at most perStep clocks, then ends with a
// gate-low step. For example, width 250 and perStep 100 give high 100, 100 and 50, then low 0;
// width 0 yields only the low step.
std::vector<CounterModel::Step> CounterModel::Pulse(uint32_t width, uint32_t perStep) {
  std::vector<Step> steps;
  for (uint32_t left = width; left > 0;) {
    const uint32_t n = std::min(left, perStep);
    steps.push_back({true, n});
    left -= n;
  }
  steps.push_back({false, 0});
  return steps;
}

void CounterModel::SetGate(unsigned counter, bool high) {
  std::vector<Event> events;
  {
    std::lock_guard guard(lock_);
    Gate(counter, high, events);
  }
  Send(events);
}

uint16_t CounterModel::Value(unsigned counter) const {
  std::lock_guard guard(lock_);
  return Chip(counter).Value(counter % Chip8254::Counters);
}

uint16_t CounterModel::Load(unsigned counter) const {
  std::lock_guard guard(lock_);
  return Chip(counter).Count(counter % Chip8254::Counters);
}

uint8_t CounterModel::Control(unsigned counter) const {
  std::lock_guard guard(lock_);
  return Chip(counter).Control(counter % Chip8254::Counters);
}

uint8_t CounterModel::Status(unsigned counter) const {
  std::lock_guard guard(lock_);
  return Chip(counter).Status(counter % Chip8254::Counters);
}

std::optional<uint16_t> CounterModel::Selected() const {
  std::lock_guard guard(lock_);
  return selected_;
}

std::optional<std::pair<uint8_t, uint8_t>> CounterModel::WaitGates() const {
  std::lock_guard guard(lock_);
  return waitGates_;
}

void CounterModel::TakeSteps(std::vector<Event>& events) {
  // Each call stands for one host read. Every counter with a queued step applies its gate first,
  // so a rising edge triggers or reloads the chip before that step's clocks count.
  ++reads_;
  for (unsigned counter = 0; counter < scripts_.size(); ++counter) {
    auto& script = scripts_[counter];
    if (script.empty()) continue;
    const Step step = script.front();
    script.pop_front();
    Gate(counter, step.gate, events);
    Chip(counter).Clock(counter % Chip8254::Counters, step.clocks);
  }
}

void CounterModel::Gate(unsigned counter, bool high, std::vector<Event>& events) {
  // Edges are detected against the model's own gate record, apart from the chip's.
  const bool rising = high && !gates_[counter];
  gates_[counter] = high;
  Chip(counter).Gate(counter % Chip8254::Counters, high);
  if (!rising || !waitGates_) return;
  // A counter named as both wait gates sends an event on both pipes.
  for (const auto& [gate, pipe] : {std::pair{waitGates_->first, kGatePipeA},
                                   std::pair{waitGates_->second, kGatePipeB}}) {
    if (gate != counter) continue;
    Event e{pipe, {}};
    PutCount(e.content, counter);
    events.push_back(std::move(e));
  }
}

void CounterModel::Send(const std::vector<Event>& events) {
  for (const Event& e : events) board_.PushIn(e.pipe, e.content);
}

void CounterModel::PutCount(std::vector<uint8_t>& out, unsigned counter) const {
  const uint16_t v = Chip(counter).Value(counter % Chip8254::Counters);
  // Little-endian: low byte first.
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// ---- Requests ---------------------------------------------------------------

Reply CounterModel::ReadOne(const SetupPacket& s) {
  // The block is in the low byte of wValue and the counter within it in the high byte; a
  // three-byte read appends the chip status.
  const unsigned block = s.wValue & 0xFF;
  const unsigned local = s.wValue >> 8;
  if (block >= params_.blocks || local >= Chip8254::Counters || s.wIndex != 0 ||
      (s.wLength != 2 && s.wLength != 3))
    return Reply::Stall();
  std::vector<Event> events;
  Reply r;
  {
    std::lock_guard guard(lock_);
    // A script step is consumed before sampling, so the value includes that step's clocks.
    TakeSteps(events);
    const unsigned counter = block * Chip8254::Counters + local;
    PutCount(r.data, counter);
    if (s.wLength == 3) r.data.push_back(chips_[block].Status(local));
  }
  Send(events);
  return r;
}

Reply CounterModel::WriteControl(const SetupPacket& s) {
  const unsigned block = s.wValue & 0xFF;
  if (block >= params_.blocks || s.wIndex != 0 || s.wLength != 0) return Reply::Stall();
  const auto control = static_cast<uint8_t>(s.wValue >> 8);
  // Hooks are copied under the lock and run after it, so a hook can call the model's locking
  // accessors.
  std::vector<std::function<void(unsigned, uint8_t)>> hooks;
  {
    std::lock_guard guard(lock_);
    chips_[block].Write(Chip8254::ControlRegister, control);
    hooks = controlHooks_;
  }
  for (const auto& hook : hooks) hook(block, control);
  return Reply{};
}

void CounterModel::OnControlWord(std::function<void(unsigned block, uint8_t control)> hook) {
  std::lock_guard guard(lock_);
  controlHooks_.push_back(std::move(hook));
}

Reply CounterModel::LoadCount(const SetupPacket& s) {
  const unsigned block = s.wValue & 0xFF;
  // The counter is in wValue bits 15-14, and bits 13-8 must be clear. wIndex holds the 16-bit
  // count, which is written low byte then high byte.
  const unsigned local = s.wValue >> 14;
  if (block >= params_.blocks || local >= Chip8254::Counters || (s.wValue & 0x3F00) != 0 ||
      s.wLength != 0)
    return Reply::Stall();
  std::lock_guard guard(lock_);
  chips_[block].Write(local, static_cast<uint8_t>(s.wIndex));
  chips_[block].Write(local, static_cast<uint8_t>(s.wIndex >> 8));
  return Reply{};
}

Reply CounterModel::ControlAndLoad(const SetupPacket& s, bool readBack) {
  const unsigned block = s.wValue & 0xFF;
  const auto control = static_cast<uint8_t>(s.wValue >> 8);
  // The control word's top two bits select the counter, so a read-back control word stalls here.
  const unsigned local = control >> 6;
  if (block >= params_.blocks || local >= Chip8254::Counters || s.wLength != (readBack ? 2 : 0))
    return Reply::Stall();
  std::lock_guard guard(lock_);
  Chip8254& chip = chips_[block];
  chip.Write(Chip8254::ControlRegister, control);
  chip.Write(local, static_cast<uint8_t>(s.wIndex));
  chip.Write(local, static_cast<uint8_t>(s.wIndex >> 8));
  Reply r;
  if (readBack) PutCount(r.data, block * Chip8254::Counters + local);
  return r;
}

Reply CounterModel::SelectGate(const SetupPacket& s) {
  if (s.wValue >= params_.blocks * Chip8254::Counters || s.wIndex != 0 || s.wLength != 0)
    return Reply::Stall();
  std::lock_guard guard(lock_);
  // Only stored; no chip state changes.
  selected_ = s.wValue;
  return Reply{};
}

Reply CounterModel::ReadAll(const SetupPacket& s, uint32_t extra) {
  // wLength must match the reply exactly: kBytesPerBlock for each block, plus extra trailing zero
  // bytes (one for the latched variant).
  if (s.wValue != 0 || s.wIndex != 0 || s.wLength != params_.blocks * kBytesPerBlock + extra)
    return Reply::Stall();
  std::vector<Event> events;
  Reply r;
  {
    std::lock_guard guard(lock_);
    TakeSteps(events);
    for (unsigned counter = 0; counter < scripts_.size(); ++counter) PutCount(r.data, counter);
    r.data.resize(r.data.size() + extra, 0);
  }
  Send(events);
  return r;
}

Reply CounterModel::Wait(const SetupPacket& s, bool start) {
  const unsigned counters = params_.blocks * Chip8254::Counters;
  const unsigned a = s.wIndex & 0xFF;
  const unsigned b = s.wIndex >> 8;
  // A start takes the two counters from the low and high bytes of wIndex, and each must be in
  // range; an end requires wIndex 0.
  if (s.wValue != 0 || s.wLength != 0 || (start ? a >= counters || b >= counters : s.wIndex != 0))
    return Reply::Stall();
  {
    std::lock_guard guard(lock_);
    if (start)
      waitGates_ = std::pair{static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
    else
      waitGates_.reset();
  }
  // Ending a wait closes pending reads on both gate pipes, after the lock has been released.
  if (!start) {
    board_.EndReads(kGatePipeA);
    board_.EndReads(kGatePipeB);
  }
  return Reply{};
}

void AddCounterModel(UsbBoard& board, const CounterParams& params) {
  // The model must be in shared ownership before Install so that the handlers can capture it.
  auto model = std::make_shared<CounterModel>(board, params);
  model->Install(model);
  board.AddModel(model);
}

}  // namespace kelsim
