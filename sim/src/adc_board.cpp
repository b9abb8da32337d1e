#include "kelsim/adc_board.h"

#include "kelsim/counter_board.h"
#include "pacer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>

namespace kelsim {
namespace {

constexpr uint8_t kReqReadConfig = 0xD2;
constexpr uint8_t kReqWriteConfig = 0xBE;
constexpr uint8_t kReqAcquire = 0xBC;
constexpr uint8_t kReqStart = 0xBF;
constexpr uint8_t kReqCounterStart = 0xC5;
constexpr uint8_t kReqCalSupport = 0xBA;
constexpr uint8_t kReqCalCommit = 0xBB;
constexpr uint8_t kCalSupported = 0xBB;
constexpr uint8_t kReqFastMode = 0xD4;
constexpr uint16_t kFastModeValue = 0x1E;
constexpr unsigned kStartCounter = 2;
constexpr uint8_t kCalPipe = 0x02;
constexpr size_t kCalEntries = 65536;
constexpr uint8_t kPipe = 0x86;
constexpr uint16_t kStartFrames = 3;
constexpr uint16_t kStopFrames = 0x10;
constexpr uint16_t kEnd = 0;
// The data of the 4-byte forms of 0xBC: arm (5), start of the continuous
// acquisition (0x01000007) and its stop (0x00020002), 32-bit little-endian.
constexpr uint8_t kArmData[] = {5, 0, 0, 0};
constexpr uint8_t kStreamStartData[] = {7, 0, 0, 1};
constexpr uint8_t kStreamStopData[] = {2, 0, 2, 0};
constexpr uint16_t kResidualBytes = 4;
// Conversions a continuous acquisition still holds when it is stopped.
constexpr uint64_t kResidualCounts = 1024;
constexpr uint64_t kEndless = UINT64_MAX;
// Conversions made a chunk at a time on the stack, then copied out.
constexpr size_t kChunk = 2048;
constexpr size_t kCalMode = 16;
constexpr size_t kTrigMode = 17;
constexpr size_t kScanLimits = 18;
constexpr size_t kOversample = 19;
constexpr size_t kScanLimitsHigh = 20;
constexpr uint8_t kCounterPaced = 0x01;
constexpr uint8_t kExternalStart = 0x02;
constexpr uint8_t kScan = 0x04;
constexpr size_t kRangeBytes = 16;
constexpr uint8_t kCalSource = 0x01;
constexpr uint8_t kCalReference = 0x02;
constexpr uint8_t kCalBipolarTable = 0x04;
// The nominal reference: 0.99339 of the 0-10 V range.
constexpr double kReferenceVolts = 9.9339;
constexpr double kConversionSeconds = 1e-6;
// Frames go out one 512-byte packet per read.
constexpr uint32_t kFramesPerRead = 64;
constexpr size_t kFrameBytes = 8;
// Counts queued at a start, so a read already waiting for it wakes.
constexpr uint64_t kFirstChunk = 1024;
// A board that keeps time: its FIFO between reads, in conversions or in
// frames, and the conversions or frames in one 512-byte packet.
constexpr uint64_t kFifoConversions = 16384;
constexpr uint64_t kFifoFrames = 2 * kFifoConversions / kFrameBytes;
constexpr uint64_t kPacketConversions = 256;
// Counters 1 and 2 of the first block pace the board: a rate generator
// divides the root clock, a square wave divides its output again.
constexpr unsigned kPaceCounterA = 1;
constexpr unsigned kPaceCounterB = 2;
constexpr uint8_t kNullCount = 0x40;
constexpr unsigned kRateGenerator = 2;
constexpr unsigned kSquareWave = 3;

// Every count 0-65535 twice over, so any run of up to 65536 indices from
// any start is one copy. Built at compile time and never destroyed: the
// libraries' threads may still read through the board as the process exits.
constexpr std::array<uint16_t, 2 * kCalEntries> kIndices = [] {
  std::array<uint16_t, 2 * kCalEntries> v{};
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint16_t>(i);
  return v;
}();

using Clock = std::chrono::steady_clock;

double SourceVolts(const SignalSource& s, double t) {
  switch (s.kind) {
    case SignalSource::Kind::Constant:
      return s.volts;
    case SignalSource::Kind::Sine:
      return s.offset + s.amplitude * std::sin(2 * std::numbers::pi * s.hz * t);
    case SignalSource::Kind::Ramp: {
      double phase = s.hz * t - std::floor(s.hz * t);
      return s.low + (s.high - s.low) * phase;
    }
    case SignalSource::Kind::Count:
      break;
  }
  return 0.0;
}

// The inverse of the library's rule: bit 0 bipolar, bit 1 clear doubles the
// span, bit 2 clear multiplies it by five.
uint16_t VoltsToCounts(double volts, uint8_t code) {
  double u = volts / ((code & 2 ? 1 : 2) * (code & 4 ? 1 : 5));
  if (code & 1) u = (u + 1) / 2;
  double c = std::nearbyint(u * 65536);
  return static_cast<uint16_t>(std::clamp(c, 0.0, 65535.0));
}

void PutLe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

class AdcModel final : public BoardModel {
 public:
  AdcModel(UsbBoard& board, AdcParams product)
      : board_(board), product_(product), pacing_(board.Config().pacing),
        sources_(board.Config().channels), block_(product.configBytes, 0) {
    if (!product_.frames && block_.size() > kScanLimits) block_[kScanLimits] = 0xF0;
    for (auto& table : tables_) {
      table.resize(kCalEntries);
      for (size_t i = 0; i < kCalEntries; ++i) table[i] = static_cast<uint16_t>(i);
    }
  }

  void Install(const std::shared_ptr<AdcModel>& self) {
    self_ = self;
    if (product_.configBytes != 0) {
      board_.OnControl(kReqReadConfig, Direction::In, [self](const SetupPacket& setup, auto) {
        return self->ReadBlock(setup);
      });
      board_.OnControl(kReqWriteConfig, Direction::Out, [self](const SetupPacket& setup, auto data) {
        return self->WriteBlock(setup, data);
      });
      board_.OnControl(kReqAcquire, Direction::Out, [self](const SetupPacket& setup, auto data) {
        return self->Acquire(setup, data);
      });
      board_.OnControl(kReqStart, Direction::Out, [self](const SetupPacket& setup, auto) {
        if (setup.wValue != 0 || setup.wLength != 0) return Reply::Stall();
        self->Start(false);
        return Reply{};
      });
      board_.OnBulkIn(kPipe, [self](uint32_t) { self->ProduceFrames(); });
      board_.OnBulkInFill(
          kPipe, {[self](std::span<uint8_t> room, bool again) { return self->Fill(room, again); },
                  [self](std::span<uint8_t> room) { return self->Abandoned(room); }});
    }
    if (product_.configBytes != 0 && !product_.frames) {
      board_.OnControl(kReqAcquire, Direction::In, [self](const SetupPacket& setup, auto) {
        return self->Residual(setup);
      });
      // Both divisors divide the counters' clock: 0 and 1 are no divisor of
      // an 8254 in these modes.
      board_.OnControl(kReqCounterStart, Direction::Out, [self](const SetupPacket& setup, auto) {
        if (setup.wLength != 0 || setup.wValue < 2 || setup.wIndex < 2) return Reply::Stall();
        self->StartStream(setup.wValue, setup.wIndex);
        return Reply{};
      });
    }
    if (product_.configBytes > kScanLimits && !product_.frames) {
      board_.OnControl(kReqCalSupport, Direction::In, [](const SetupPacket& setup, auto) {
        if (setup.wValue != 0 || setup.wIndex != 0 || setup.wLength != 1) return Reply::Stall();
        return Reply{{kCalSupported}};
      });
      board_.OnControl(kReqCalCommit, Direction::Out, [self](const SetupPacket& setup, auto) {
        return self->CommitCal(setup);
      });
      board_.OnControl(kReqFastMode, Direction::Out, [self](const SetupPacket& setup, auto data) {
        return self->SetFastMode(setup, data);
      });
    }
    if (product_.immediateInputs != 0)
      board_.OnControl(kReqStart, Direction::In, [self](const SetupPacket& setup, auto) {
        return self->Immediate(setup);
      });
  }

  void FireExternalStart() { Start(true); }

  void SetSource(uint32_t channel, const SignalSource& source) {
    std::lock_guard guard(lock_);
    sources_[channel] = source;
  }

  std::vector<uint16_t> Table(bool bipolar) {
    std::lock_guard guard(lock_);
    return tables_[bipolar];
  }

  bool FastMode() {
    std::lock_guard guard(lock_);
    return fastMode_;
  }

  void SetCalInputs(const CalInputs& inputs) {
    std::lock_guard guard(lock_);
    calInputs_ = inputs;
  }

  uint64_t Held() {
    std::lock_guard guard(lock_);
    if (!Timed()) return 0;
    Advance();
    return HeldNow();
  }

  uint64_t Lost() {
    std::lock_guard guard(lock_);
    return lost_;
  }

 private:
  bool BlockRequest(const SetupPacket& setup) const {
    return setup.wValue == 0 && setup.wIndex == 0 && setup.wLength == product_.configBytes;
  }

  Reply ReadBlock(const SetupPacket& setup) {
    if (!BlockRequest(setup)) return Reply::Stall();
    std::lock_guard guard(lock_);
    return Reply{block_};
  }

  Reply WriteBlock(const SetupPacket& setup, std::span<const uint8_t> data) {
    if (!BlockRequest(setup) || data.size() != block_.size()) return Reply::Stall();
    std::lock_guard guard(lock_);
    std::copy(data.begin(), data.end(), block_.begin());
    return Reply{};
  }

  // The arm carries the sample count and the data 5; the continuous
  // acquisition's start and stop carry their flag words and count 0.
  // Without data the request ends the acquisition, or starts or stops the
  // frames of the digital-stream board.
  Reply Acquire(const SetupPacket& setup, std::span<const uint8_t> data) {
    if (setup.wLength == sizeof kArmData && std::ranges::equal(data, kArmData)) {
      std::lock_guard guard(lock_);
      Arm((uint64_t{setup.wValue} << 16) | setup.wIndex);
      return Reply{};
    }
    const bool counted = setup.wLength == sizeof kStreamStartData && !product_.frames;
    if (counted && (setup.wValue != 0 || setup.wIndex != 0)) return Reply::Stall();
    if (counted && std::ranges::equal(data, kStreamStartData)) {
      StartStream(0, 0);
      return Reply{};
    }
    if (counted && std::ranges::equal(data, kStreamStopData)) {
      StopStream();
      return Reply{};
    }
    const bool frames =
        product_.frames && (setup.wValue == kStartFrames || setup.wValue == kStopFrames);
    if (setup.wLength != 0 || setup.wIndex != 0 || (setup.wValue != kEnd && !frames))
      return Reply::Stall();
    std::lock_guard guard(lock_);
    if (streaming_ && Timed() && setup.wValue == kStopFrames) StopFrames();
    streaming_ = setup.wValue == kStartFrames;
    left_ = 0;
    waiting_ = false;
    if (streaming_) {
      framesSent_ = 0;
      StartClock();
    }
    return Reply{};
  }

  // A board that keeps time queues what its FIFO holds at the frame stop;
  // the end request drops it.
  void StopFrames() {
    Advance();
    OverrunFrames();
    PushFrames(HeldFrames());
  }

  // The continuous acquisition converts without end; divisors of 0: not
  // paced by the start itself.
  void StartStream(uint16_t divisorA, uint16_t divisorB) {
    std::lock_guard guard(lock_);
    left_ = kEndless;
    produced_ = 0;
    waiting_ = false;
    divisorA_ = divisorA;
    divisorB_ = divisorB;
    StartClock();
  }

  // As fast as read, the board still holds a FIFO's worth at the stop; a
  // board that keeps time holds what it made and nobody read.
  void StopStream() {
    std::lock_guard guard(lock_);
    if (left_ == kEndless) {
      uint64_t held = kResidualCounts;
      if (Timed()) {
        Advance();
        Overrun();
        held = HeldNow();
      }
      left_ = held;
      Push(held);
    }
    left_ = 0;
  }

  // The bytes still queued on the pipe, as a 32-bit little-endian count.
  Reply Residual(const SetupPacket& setup) {
    if (setup.wValue != 0 || setup.wIndex != 0 || setup.wLength != kResidualBytes)
      return Reply::Stall();
    const auto queued = static_cast<uint32_t>(std::min<size_t>(board_.InQueued(kPipe), UINT32_MAX));
    return Reply{{uint8_t(queued), uint8_t(queued >> 8), uint8_t(queued >> 16),
                  uint8_t(queued >> 24)}};
  }

  void Arm(uint64_t count) {
    uint8_t mode = product_.frames ? 0 : block_[kTrigMode];
    left_ = count;
    produced_ = 0;
    divisorA_ = divisorB_ = 0;
    counterStart_ = fastMode_ && (mode & kScan) && (mode & kCounterPaced);
    waiting_ = ((mode & kScan) && !(mode & kCounterPaced)) || counterStart_;
    externalArmed_ = waiting_ && !counterStart_ && (mode & kExternalStart);
    if (externalArmed_ && externalStarts_ > 0) {
      --externalStarts_;
      Begin();
    } else if (!waiting_) {
      StartClock();
    }
  }

  void Start(bool external) {
    std::lock_guard guard(lock_);
    if (!waiting_ || counterStart_ || (external && !externalArmed_)) {
      if (external) ++externalStarts_;
      return;
    }
    Begin();
  }

  // A board that keeps time has nothing at its begin: a waiting read looks
  // again within Pacer::Recheck.
  void Begin() {
    waiting_ = false;
    StartClock();
    if (!Timed()) Push(kFirstChunk);
  }

  void ProduceFrames() {
    std::lock_guard guard(lock_);
    if (streaming_ && !Timed() && board_.InQueued(kPipe) == 0) PushFrames(kFramesPerRead);
  }

  // A read the queue cannot serve gets the armed or endless acquisition's
  // next conversions straight in its buffer: at once as fast as read, once
  // the board has made all of them when it keeps time.
  FillResult Fill(std::span<uint8_t> room, bool again) {
    std::lock_guard guard(lock_);
    if (product_.frames) return Timed() ? FillFrames(room, again) : FillResult{};
    if (streaming_ || left_ == 0 || board_.InQueued(kPipe) != 0) return {};
    if (waiting_) return Timed() ? FillResult{0, Clock::now() + Pacer::Recheck} : FillResult{};
    const uint64_t n = std::min<uint64_t>(room.size() / 2, left_);
    if (Timed()) {
      Advance();
      if (!again) Overrun();
      const uint64_t held = HeldNow();
      if (held < n) return {0, Pacer::Due(n - held, Rate())};
    }
    Generate(room.data(), n);
    if (left_ != kEndless) left_ -= n;
    return {static_cast<size_t>(2 * n)};
  }

  // The digital-stream board that keeps time gives a read the whole frames
  // it asks for once it has made them all; before a start a read looks
  // again within Pacer::Recheck.
  FillResult FillFrames(std::span<uint8_t> room, bool again) {
    if (board_.InQueued(kPipe) != 0) return {};
    if (!streaming_) return {0, Clock::now() + Pacer::Recheck};
    const uint64_t n = room.size() / kFrameBytes;
    if (n == 0) return {};
    Advance();
    if (!again) OverrunFrames();
    if (HeldFrames() < n) return {0, Pacer::Due(n - HeldFrames(), Rate())};
    const std::vector<uint8_t> bytes = MakeFrames(n);
    std::memcpy(room.data(), bytes.data(), bytes.size());
    return {bytes.size()};
  }

  // Frames made and not yet sent.
  uint64_t HeldFrames() const { return pacer_.Ticks() - framesSent_; }

  // Each frame lost holds two conversions.
  void OverrunFrames() {
    if (HeldFrames() <= kFifoFrames) return;
    lost_ += 2 * (HeldFrames() - kFifoFrames);
    SkipFrames(HeldFrames() - kFifoFrames);
  }

  // Frames made and never sent: their indices and their two conversions'
  // clock ticks pass.
  void SkipFrames(uint64_t n) {
    framesSent_ += n;
    produced_ += n;
    clock_ += 2 * n;
  }

  // The whole packets the FIFO had sent towards a read that then ended were
  // moved: they are the read's, reported with its end.
  size_t Abandoned(std::span<uint8_t> room) {
    std::lock_guard guard(lock_);
    if (product_.frames && Timed() && streaming_) {
      Advance();
      const uint64_t held = std::min<uint64_t>(HeldFrames(), room.size() / kFrameBytes);
      const std::vector<uint8_t> bytes = MakeFrames(held / kFramesPerRead * kFramesPerRead);
      std::copy(bytes.begin(), bytes.end(), room.begin());
      return bytes.size();
    }
    if (!Timed() || left_ == 0) return 0;
    Advance();
    const uint64_t held = std::min<uint64_t>(HeldNow(), room.size() / 2);
    const uint64_t n = held / kPacketConversions * kPacketConversions;
    Generate(room.data(), n);
    if (left_ != kEndless) left_ -= n;
    return static_cast<size_t>(2 * n);
  }

  bool Timed() const { return pacing_.kind != Pacing::Kind::AsRead; }

  void StartClock() { pacer_.Start(); }

  // Conversions or frames made by now, at the rate in force now.
  void Advance() { pacer_.Advance(Running() ? Rate() : 0); }

  bool Running() const { return product_.frames ? streaming_ : left_ != 0 && !waiting_; }

  uint64_t HeldNow() const {
    const uint64_t made = pacer_.Ticks();
    return std::min(made > produced_ ? made - produced_ : 0, left_);
  }

  // What the FIFO cannot hold is lost, oldest first.
  void Overrun() {
    const uint64_t held = HeldNow();
    if (held <= kFifoConversions) return;
    lost_ += held - kFifoConversions;
    Skip(held - kFifoConversions);
  }

  // Conversions made and never sent: their indices and clock ticks pass.
  void Skip(uint64_t n) {
    produced_ += n;
    clock_ += n;
    if (left_ != kEndless) left_ -= n;
  }

  // Conversions a second; the digital-stream board's frames a second, at
  // its root clock.
  double Rate() const {
    if (pacing_.kind == Pacing::Kind::Fixed) return pacing_.hz;
    if (product_.frames) return product_.rootClock;
    const uint8_t mode = product_.frames ? 0 : block_[kTrigMode];
    double ticks = 0;
    if (divisorA_ != 0)
      ticks = product_.rootClock / (double(divisorA_) * divisorB_);
    else if (mode & kCounterPaced)
      ticks = CounterOutput();
    else
      return 1 / kConversionSeconds;
    return mode & kScan ? ticks * ScanLength() : ticks;
  }

  // The output of the first block's counters 1 and 2; 0 while stopped.
  double CounterOutput() const {
    const auto counters = board_.Model<CounterModel>();
    if (!counters) return 0;
    auto period = [&](unsigned counter, unsigned mode) -> double {
      if ((counters->Status(counter) & kNullCount) != 0) return 0;
      if (((counters->Control(counter) >> 1) & 3) != (mode & 3)) return 0;
      const uint16_t load = counters->Load(counter);
      return load == 0 ? 65536.0 : double(load);
    };
    const double a = period(kPaceCounterA, kRateGenerator);
    const double b = period(kPaceCounterB, kSquareWave);
    return a > 0 && b > 0 ? product_.rootClock / (a * b) : 0;
  }

  uint64_t ScanLength() const {
    const auto [start, end] = ScanLimits();
    return uint64_t{end - start + 1} * (block_[kOversample] + 1u);
  }

  // Queues up to `counts` conversions of the armed acquisition.
  void Push(uint64_t counts) {
    uint64_t n = std::min(counts, left_);
    if (n == 0) return;
    std::vector<uint8_t> bytes(2 * n);
    Generate(bytes.data(), n);
    left_ -= n;
    board_.PushIn(kPipe, bytes);
  }

  // What one channel of the scan reads, worked out once for a whole block:
  // a count that does not change within it (no source, a constant, the
  // calibration source), the conversion's index through a table, or a
  // source that follows the board's clock.
  struct ScanChannel {
    enum class Kind : uint8_t { Fixed, Alternating, Index, Timed } kind;
    uint16_t value;
    uint16_t other;  // Alternating: on odd ticks of the clock
    const SignalSource* source;
    uint8_t code;
  };

  // The calibration source's volts, and its noise's amplitude.
  std::pair<double, double> CalVolts(uint8_t cal) const {
    if (cal & kCalReference)
      return {kReferenceVolts + calInputs_.referenceOffset, calInputs_.referenceNoise};
    return {calInputs_.groundOffset, calInputs_.groundNoise};
  }

  ScanChannel Plan(uint32_t channel) {
    ScanChannel c{ScanChannel::Kind::Fixed, 0, 0, nullptr, RangeCode(channel)};
    const uint8_t cal = block_[kCalMode];
    auto it = sources_.find(channel);
    if (it != sources_.end()) c.source = &it->second;
    if (cal & kCalSource) {
      const auto [nominal, noise] = CalVolts(cal);
      c.kind = noise != 0 ? ScanChannel::Kind::Alternating : ScanChannel::Kind::Fixed;
      c.value = tables_[c.code & 1][VoltsToCounts(nominal + noise, c.code)];
      c.other = tables_[c.code & 1][VoltsToCounts(nominal - noise, c.code)];
      return c;
    }
    double volts = 0.0;
    if (c.source != nullptr && c.source->kind == SignalSource::Kind::Count)
      c.kind = ScanChannel::Kind::Index;
    else if (c.source != nullptr && c.source->kind != SignalSource::Kind::Constant)
      c.kind = ScanChannel::Kind::Timed;
    else if (c.source != nullptr)
      volts = c.source->volts;
    c.value = tables_[c.code & 1][VoltsToCounts(volts, c.code)];
    return c;
  }

  // The next `n` conversions as 16-bit little-endian counts at `out`,
  // following the block's scan from where the acquisition stands; each one
  // takes one tick of the board's clock. A scan of counting channels through
  // identity tables is the conversions' indices: copied a run at a time.
  void Generate(uint8_t* out, uint64_t n) {
    auto [start, end] = ScanLimits();
    const uint32_t per = block_[kOversample] + 1u;
    const uint32_t channels = end - start + 1;
    std::vector<ScanChannel> scan(channels);
    bool counting = true;
    for (uint32_t c = 0; c < channels; ++c) {
      scan[c] = Plan(start + c);
      counting = counting && scan[c].kind == ScanChannel::Kind::Index && Identity(scan[c].code & 1);
    }
    if (counting) return CopyIndices(out, n);
    std::array<uint16_t, kChunk> chunk;
    uint32_t repeat = static_cast<uint32_t>(produced_ % per);
    uint32_t c = static_cast<uint32_t>(produced_ / per % channels);
    for (uint64_t done = 0; done < n;) {
      const auto k = static_cast<size_t>(std::min<uint64_t>(kChunk, n - done));
      for (size_t i = 0; i < k; ++i, ++produced_, ++clock_) {
        chunk[i] = Sample(scan[c], produced_);
        if (++repeat == per) {
          repeat = 0;
          c = c + 1 == channels ? 0 : c + 1;
        }
      }
      std::memcpy(out + 2 * done, chunk.data(), 2 * k);
      done += k;
    }
  }

  uint16_t Sample(const ScanChannel& c, uint64_t index) const {
    switch (c.kind) {
      case ScanChannel::Kind::Fixed:
        return c.value;
      case ScanChannel::Kind::Alternating:
        return clock_ % 2 == 0 ? c.value : c.other;
      case ScanChannel::Kind::Index:
        return tables_[c.code & 1][static_cast<uint16_t>(index)];
      case ScanChannel::Kind::Timed:
        break;
    }
    const double t = double(clock_) * kConversionSeconds;
    return tables_[c.code & 1][VoltsToCounts(SourceVolts(*c.source, t), c.code)];
  }

  void CopyIndices(uint8_t* out, uint64_t n) {
    for (uint64_t done = 0; done < n;) {
      const auto k = static_cast<size_t>(std::min<uint64_t>(kCalEntries, n - done));
      std::memcpy(out + 2 * done, &kIndices[static_cast<uint16_t>(produced_)], 2 * k);
      produced_ += k;
      clock_ += k;
      done += k;
    }
  }

  // The next `n` frames, counted as sent.
  std::vector<uint8_t> MakeFrames(uint64_t n) {
    std::vector<uint8_t> bytes;
    bytes.reserve(n * kFrameBytes);
    for (uint64_t i = 0; i < n; ++i, ++produced_) {
      PutLe16(bytes, Convert(0, produced_));
      PutLe16(bytes, Convert(1, produced_));
      PutLe16(bytes, 0);
      PutLe16(bytes, 0);
    }
    framesSent_ += n;
    return bytes;
  }

  void PushFrames(uint64_t n) {
    if (n != 0) board_.PushIn(kPipe, MakeFrames(n));
  }

  Reply Immediate(const SetupPacket& setup) {
    if (setup.wValue != 0 || setup.wIndex != 0 || setup.wLength != 2 * product_.immediateInputs)
      return Reply::Stall();
    std::lock_guard guard(lock_);
    std::vector<uint8_t> bytes;
    for (uint32_t input = 0; input < product_.immediateInputs; ++input)
      PutLe16(bytes, Counts(input, 2, produced_++));
    return Reply{bytes};
  }

  Reply SetFastMode(const SetupPacket& setup, std::span<const uint8_t> data) {
    if (setup.wValue != kFastModeValue || setup.wIndex != 0 || setup.wLength != 1 ||
        data.size() != 1 || data[0] > 1)
      return Reply::Stall();
    bool link = false;
    {
      std::lock_guard guard(lock_);
      fastMode_ = data[0] == 1;
      link = fastMode_ && !linked_;
      linked_ = linked_ || link;
    }
    // The board's counters are added after this model: they are looked up
    // when first needed.
    auto counters = board_.Model<CounterModel>();
    if (link && counters)
      counters->OnControlWord([weak = self_](unsigned block, uint8_t control) {
        if (auto self = weak.lock()) self->CounterControl(block, control);
      });
    return Reply{};
  }

  // Counter 2 of the first block given mode 1 starts a fast scan waiting for it.
  void CounterControl(unsigned block, uint8_t control) {
    std::lock_guard guard(lock_);
    const unsigned counter = control >> 6;
    const unsigned mode = (control >> 1) & 7;
    if (block == 0 && counter == kStartCounter && mode == 1 && waiting_ && counterStart_) Begin();
  }

  // The table words wait in the pipe's queue until the commit says where
  // they go.
  Reply CommitCal(const SetupPacket& setup) {
    if (setup.wLength != 0 || setup.wIndex == 0 || setup.wValue + size_t{setup.wIndex} > kCalEntries)
      return Reply::Stall();
    std::vector<uint8_t> bytes = board_.TakeOut(kCalPipe);
    std::lock_guard guard(lock_);
    auto& table = tables_[(block_[kCalMode] & kCalBipolarTable) != 0];
    size_t words = std::min<size_t>(setup.wIndex, bytes.size() / 2);
    for (size_t i = 0; i < words; ++i)
      table[setup.wValue + i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    identityKnown_[(block_[kCalMode] & kCalBipolarTable) != 0] = false;
    return Reply{};
  }

  std::pair<uint32_t, uint32_t> ScanLimits() const {
    uint32_t start = block_[kScanLimits] & 0x0F;
    uint32_t end = block_[kScanLimits] >> 4;
    if (block_.size() > kScanLimitsHigh) {
      start |= uint32_t(block_[kScanLimitsHigh] & 0x0F) << 4;
      end |= block_[kScanLimitsHigh] & 0xF0;
    }
    return {start, std::max(start, end)};
  }

  uint8_t RangeCode(uint32_t channel) const {
    size_t rangeBytes = std::min(block_.size(), kRangeBytes);
    size_t group = std::min<size_t>(channel >> product_.rangeShift, rangeBytes - 1);
    return block_[group];
  }

  uint16_t Convert(uint32_t channel, uint64_t index) {
    auto it = sources_.find(channel);
    return Convert(it == sources_.end() ? nullptr : &it->second, RangeCode(channel), index);
  }

  uint16_t Convert(const SignalSource* source, uint8_t code, uint64_t index) {
    uint8_t cal = product_.frames ? 0 : block_[kCalMode];
    uint16_t raw = 0;
    if (cal & kCalSource) {
      const auto [nominal, noise] = CalVolts(cal);
      raw = VoltsToCounts(clock_++ % 2 == 0 ? nominal + noise : nominal - noise, code);
    } else {
      raw = Counts(source, code, index);
    }
    return tables_[code & 1][raw];
  }

  uint16_t Counts(uint32_t channel, uint8_t code, uint64_t index) {
    auto it = sources_.find(channel);
    return Counts(it == sources_.end() ? nullptr : &it->second, code, index);
  }

  uint16_t Counts(const SignalSource* source, uint8_t code, uint64_t index) {
    double t = double(clock_++) * kConversionSeconds;
    if (source == nullptr) return VoltsToCounts(0.0, code);
    if (source->kind == SignalSource::Kind::Count) return static_cast<uint16_t>(index);
    return VoltsToCounts(SourceVolts(*source, t), code);
  }

  // Whether a table is the identity, worked out again after a commit
  // changed it.
  bool Identity(size_t table) {
    if (!identityKnown_[table]) {
      const auto& t = tables_[table];
      identity_[table] = true;
      for (size_t i = 0; i < kCalEntries && identity_[table]; ++i) identity_[table] = t[i] == i;
      identityKnown_[table] = true;
    }
    return identity_[table];
  }

  UsbBoard& board_;
  const AdcParams product_;
  const Pacing pacing_;
  std::mutex lock_;
  std::map<uint32_t, SignalSource> sources_;
  std::vector<uint8_t> block_;
  std::vector<uint16_t> tables_[2];  // unipolar, bipolar
  bool identity_[2] = {true, true};
  bool identityKnown_[2] = {true, true};
  uint64_t left_ = 0;      // conversions of the armed acquisition not yet queued
  uint64_t produced_ = 0;  // conversions queued since the arm
  uint64_t clock_ = 0;     // conversions since power-up
  bool waiting_ = false;
  bool externalArmed_ = false;
  bool streaming_ = false;
  bool fastMode_ = false;
  bool counterStart_ = false;  // the armed scan waits for counter 2
  bool linked_ = false;        // following the board's counters
  std::weak_ptr<AdcModel> self_;
  uint32_t externalStarts_ = 0;
  CalInputs calInputs_{};
  // A board that keeps time: conversions made since the acquisition began,
  // and the divisors of a counter-paced start (0: none).
  Pacer pacer_;
  uint64_t lost_ = 0;  // conversions the full FIFO lost, since power-up
  uint64_t framesSent_ = 0;  // the digital-stream board's, since the frame start
  uint16_t divisorA_ = 0;
  uint16_t divisorB_ = 0;
};

void AddAdcModel(UsbBoard& board, const AdcParams& params) {
  auto model = std::make_shared<AdcModel>(board, params);
  model->Install(model);
  board.AddModel(model);
}

std::vector<uint16_t> CalTable(UsbBoard& board, bool bipolar) {
  auto model = board.Model<AdcModel>();
  return model ? model->Table(bipolar) : std::vector<uint16_t>{};
}

bool SetChannelSource(UsbBoard& board, uint32_t channel, const SignalSource& source) {
  auto model = board.Model<AdcModel>();
  if (!model) return false;
  model->SetSource(channel, source);
  return true;
}

bool SetCalInputs(UsbBoard& board, const CalInputs& inputs) {
  auto model = board.Model<AdcModel>();
  if (!model) return false;
  model->SetCalInputs(inputs);
  return true;
}

uint64_t HeldSamples(UsbBoard& board) {
  auto model = board.Model<AdcModel>();
  return model ? model->Held() : 0;
}

uint64_t LostSamples(UsbBoard& board) {
  auto model = board.Model<AdcModel>();
  return model ? model->Lost() : 0;
}

bool FastMode(UsbBoard& board) {
  auto model = board.Model<AdcModel>();
  return model && model->FastMode();
}

bool FireExternalStart(UsbBoard& board) {
  auto model = board.Model<AdcModel>();
  if (!model) return false;
  model->FireExternalStart();
  return true;
}

}  // namespace kelsim
