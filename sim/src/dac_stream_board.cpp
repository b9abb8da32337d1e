/*
 * Models a streamed analog output of one of two kinds. A FIFO board is prepared, armed, given a
 * divisor and started through vendor control requests. Its bulk data goes into an OutputFifo that
 * plays it out at a rate taken from the pacing or the divisor, until a word with bit 15 set ends
 * the stream. A slow-wave board accepts bulk data only after its begin request. Impl keeps all
 * state under one mutex, and each step that can change the rate first advances the FIFO at the old
 * rate.
 */
#include "kelsim/dac_stream_board.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "kelsim/extras_board.h"
#include "pacer.h"

namespace kelsim {
namespace {

constexpr uint8_t kReqControl = 0xB0;
constexpr uint8_t kReqArm = 0xB1;
constexpr uint8_t kReqDivisor = 0xB2;
constexpr uint8_t kReqSlowWaveBegin = 0xC7;
constexpr uint16_t kPrepare = 0x80;
constexpr uint16_t kStart = 1;
constexpr uint16_t kInterlockOn = 0x20;
constexpr uint16_t kInterlockOff = 0;
constexpr uint16_t kEndOfStream = 0x8000;
// Rate root for the divisor: divisor 100 gives 120,000 words a second.
constexpr double kFifoRootHz = 12e6;
// The FIFO holds the largest one-shot output (131,071 words), which goes
// whole before its start.
constexpr size_t kFifoBytes = 0x40000;

bool NoData(const SetupPacket& s) { return s.wLength == 0; }

}  // namespace

struct DacStreamModel::Impl {
  Impl(UsbBoard& b, DacStreamKind k)
      : board(b),
        kind(k),
        output(k == DacStreamKind::Fifo && b.Config().pacing.kind != Pacing::Kind::AsRead,
               kFifoBytes) {}

  UsbBoard& board;
  const DacStreamKind kind;
  mutable std::mutex lock;
  DacStreamState state;
  OutputFifo output;
  uint64_t taken = 0;  // bytes taken since power-up

  // Words a second the output plays: none before its start or without a
  // divisor.
  double Hz() const {
    const Pacing& pacing = board.Config().pacing;
    if (!state.started) return 0;
    if (pacing.kind == Pacing::Kind::Fixed) return pacing.hz;
    return state.divisor ? kFifoRootHz / *state.divisor : 0;
  }

  Reply Control(const SetupPacket& s) {
    if (s.wIndex != 0 || !NoData(s)) return Reply::Stall();
    std::lock_guard guard(lock);
    // Playback so far is settled at the current rate before a state change can alter it.
    output.Advance(Hz());
    switch (s.wValue) {
      case kPrepare:
        ++state.prepares;
        // Prepare clears all progress and queued data; prepares counts these calls so that Arm can
        // require at least one.
        state.armed = state.started = state.interlock = state.ended = false;
        output.Clear();
        return Reply{};
      case kStart:
        state.started = true;
        return Reply{};
      case kInterlockOn:
      case kInterlockOff:
        state.interlock = s.wValue == kInterlockOn;
        return Reply{};
      default:
        return Reply::Stall();
    }
  }

  Reply Arm(const SetupPacket& s) {
    if (s.wValue != 0 || s.wIndex != 0 || !NoData(s)) return Reply::Stall();
    std::lock_guard guard(lock);
    if (state.prepares == 0) return Reply::Stall();
    state.armed = true;
    return Reply{};
  }

  Reply Divisor(const SetupPacket& s) {
    // A zero divisor stalls, which keeps Hz from dividing by zero.
    if (s.wValue != 0 || s.wIndex == 0 || !NoData(s)) return Reply::Stall();
    std::lock_guard guard(lock);
    output.Advance(Hz());
    state.divisor = s.wIndex;
    return Reply{};
  }

  Reply SlowWaveBegin(const SetupPacket& s) {
    if (s.wValue != 1 || s.wIndex != 0 || !NoData(s)) return Reply::Stall();
    std::lock_guard guard(lock);
    state.begun = true;
    return Reply{};
  }

  OutTake FifoData(std::span<const uint8_t> data) {
    std::lock_guard guard(lock);
    // Data is refused before arming and after the end word, until the next prepare.
    if (!state.armed || state.ended) return {0, ERROR_GEN_FAILURE};
    output.Advance(Hz());
    const OutTake took = output.Take(data, Hz());
    const uint64_t before = taken;
    taken += took.bytes;
    // The high byte of the last whole word, when this take completed one.
    const uint64_t whole = taken / 2 * 2;
    // For example, with before 3 and 4 bytes taken, taken is 7 and whole is 6. data[2] is stream
    // byte 5, the high byte of the word at bytes 4-5.
    if (whole > before) state.ended = (data[whole - 1 - before] & (kEndOfStream >> 8)) != 0;
    return took;
  }

  uint32_t SlowWaveData(std::span<const uint8_t> data) {
    std::lock_guard guard(lock);
    // Data sent before the begin request fails with a general error.
    if (!state.begun) return ERROR_GEN_FAILURE;
    output.Take(data, 0);
    return 0;
  }

  std::vector<uint8_t> Played() {
    std::lock_guard guard(lock);
    // The FIFO is advanced at the current rate before the played bytes are collected.
    output.Advance(Hz());
    return output.TakePlayed();
  }
};

DacStreamModel::DacStreamModel(UsbBoard& board, DacStreamKind kind)
    : impl_(std::make_unique<Impl>(board, kind)) {}

DacStreamModel::~DacStreamModel() = default;

void DacStreamModel::Install(const std::shared_ptr<DacStreamModel>& self) {
  Impl* m = impl_.get();
  UsbBoard& b = m->board;
  // The handlers keep the model alive as long as the board holds them.
  auto on = [&](uint8_t request, auto handler) {
    b.OnControl(request, Direction::Out,
                [self, m, handler](const SetupPacket& setup, std::span<const uint8_t>) {
                  return handler(*m, setup);
                });
  };
  // Other kinds register no handlers.
  if (m->kind == DacStreamKind::Fifo) {
    on(kReqControl, [](Impl& im, auto& setup) { return im.Control(setup); });
    on(kReqArm, [](Impl& im, auto& setup) { return im.Arm(setup); });
    on(kReqDivisor, [](Impl& im, auto& setup) { return im.Divisor(setup); });
    b.OnBulkOutTake(FifoPipe,
                    [self, m](std::span<const uint8_t> data) { return m->FifoData(data); });
  } else if (m->kind == DacStreamKind::SlowWave) {
    on(kReqSlowWaveBegin, [](Impl& im, auto& setup) { return im.SlowWaveBegin(setup); });
    b.OnBulkOut(SlowWavePipe,
                [self, m](std::span<const uint8_t> data) { return m->SlowWaveData(data); });
  }
}

DacStreamState DacStreamModel::State() const {
  DacStreamState state;
  {
    std::lock_guard guard(impl_->lock);
    state = impl_->state;
  }
  // A slow-wave board's clock is the tick divisor of its firmware extras.
  if (impl_->kind == DacStreamKind::SlowWave) {
    if (auto extras = impl_->board.Model<ExtrasModel>()) state.divisor = extras->TickDivisor();
  }
  return state;
}

std::vector<uint16_t> DacStreamModel::TakeWords() {
  const std::vector<uint8_t> bytes = impl_->Played();
  // Bytes pair into little-endian words, and an odd trailing byte is dropped.
  std::vector<uint16_t> words(bytes.size() / 2);
  for (size_t i = 0; i < words.size(); ++i)
    words[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return words;
}

void AddDacStreamModel(UsbBoard& board, DacStreamKind kind) {
  // The model must be in shared ownership before Install so that its handlers can capture it.
  auto model = std::make_shared<DacStreamModel>(board, kind);
  model->Install(model);
  board.AddModel(model);
}

}  // namespace kelsim
