#include "kelsim/adc_board.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>

namespace kelsim {
namespace {

constexpr uint8_t kReqReadConfig = 0xD2;
constexpr uint8_t kReqWriteConfig = 0xBE;
constexpr uint8_t kReqAcquire = 0xBC;
constexpr uint8_t kReqStart = 0xBF;
constexpr uint8_t kPipe = 0x86;
constexpr uint16_t kStartFrames = 3;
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
constexpr double kReferenceVolts = 2.5;
constexpr double kConversionSeconds = 1e-6;
// Frames go out one 512-byte packet per read.
constexpr uint32_t kFramesPerRead = 64;
// Counts queued at a start, so a read already waiting for it wakes.
constexpr uint64_t kFirstChunk = 1024;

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

class AdcModel {
 public:
  AdcModel(UsbBoard& board, AdcProduct product)
      : board_(board), product_(product), sources_(board.Config().channels),
        block_(product.configBytes, 0) {
    if (!product_.frames && block_.size() > kScanLimits) block_[kScanLimits] = 0xF0;
  }

  void Install(const std::shared_ptr<AdcModel>& self) {
    board_.OnControl(kReqReadConfig, Direction::In, [self](const SetupPacket&, auto) {
      std::lock_guard guard(self->lock_);
      return Reply{self->block_};
    });
    board_.OnControl(kReqWriteConfig, Direction::Out, [self](const SetupPacket&, auto data) {
      std::lock_guard guard(self->lock_);
      std::copy_n(data.begin(), std::min(data.size(), self->block_.size()), self->block_.begin());
      return Reply{};
    });
    board_.OnControl(kReqAcquire, Direction::Out, [self](const SetupPacket& setup, auto data) {
      self->Acquire(setup, data.size());
      return Reply{};
    });
    board_.OnControl(kReqStart, Direction::Out, [self](const SetupPacket&, auto) {
      self->Start(false);
      return Reply{};
    });
    if (product_.immediateInputs != 0)
      board_.OnControl(kReqStart, Direction::In,
                       [self](const SetupPacket&, auto) { return Reply{self->Immediate()}; });
    board_.OnBulkIn(kPipe, [self](uint32_t requested) { self->Produce(requested); });
  }

  void FireExternalStart() { Start(true); }

 private:
  void Acquire(const SetupPacket& setup, size_t dataBytes) {
    std::lock_guard guard(lock_);
    if (dataBytes != 0) return Arm((uint64_t{setup.wValue} << 16) | setup.wIndex);
    streaming_ = product_.frames && setup.wValue == kStartFrames;
    left_ = 0;
    waiting_ = false;
  }

  void Arm(uint64_t count) {
    uint8_t mode = product_.frames ? 0 : block_[kTrigMode];
    left_ = count;
    produced_ = 0;
    waiting_ = (mode & kScan) && !(mode & kCounterPaced);
    externalArmed_ = waiting_ && (mode & kExternalStart);
    if (externalArmed_ && externalStarts_ > 0) {
      --externalStarts_;
      Begin();
    }
  }

  void Start(bool external) {
    std::lock_guard guard(lock_);
    if (!waiting_ || (external && !externalArmed_)) {
      if (external) ++externalStarts_;
      return;
    }
    Begin();
  }

  void Begin() {
    waiting_ = false;
    Push(kFirstChunk);
  }

  void Produce(uint32_t requested) {
    std::lock_guard guard(lock_);
    if (streaming_) return PushFrames();
    if (!waiting_) Push(requested / 2);
  }

  // Queues up to `counts` conversions of the armed acquisition.
  void Push(uint64_t counts) {
    uint64_t n = std::min(counts, left_);
    if (n == 0) return;
    auto [start, end] = ScanLimits();
    uint32_t per = block_[kOversample] + 1u;
    std::vector<uint8_t> bytes;
    bytes.reserve(n * 2);
    for (uint64_t i = 0; i < n; ++i, ++produced_) {
      uint32_t channel = start + uint32_t(produced_ / per % (end - start + 1));
      PutLe16(bytes, Convert(channel, produced_));
    }
    left_ -= n;
    board_.PushIn(kPipe, bytes);
  }

  void PushFrames() {
    if (board_.InQueued(kPipe) != 0) return;
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < kFramesPerRead; ++i, ++produced_) {
      PutLe16(bytes, Convert(0, produced_));
      PutLe16(bytes, Convert(1, produced_));
      PutLe16(bytes, 0);
      PutLe16(bytes, 0);
    }
    board_.PushIn(kPipe, bytes);
  }

  std::vector<uint8_t> Immediate() {
    std::lock_guard guard(lock_);
    std::vector<uint8_t> bytes;
    for (uint32_t input = 0; input < product_.immediateInputs; ++input)
      PutLe16(bytes, Counts(input, 2, produced_++));
    return bytes;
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

  uint16_t Convert(uint32_t channel, uint64_t index) {
    size_t rangeBytes = std::min(block_.size(), kRangeBytes);
    size_t group = std::min<size_t>(channel >> product_.rangeShift, rangeBytes - 1);
    uint8_t cal = product_.frames ? 0 : block_[kCalMode];
    if (cal & kCalSource) {
      ++clock_;
      return VoltsToCounts(cal & kCalReference ? kReferenceVolts : 0.0, block_[group]);
    }
    return Counts(channel, block_[group], index);
  }

  uint16_t Counts(uint32_t channel, uint8_t code, uint64_t index) {
    double t = double(clock_++) * kConversionSeconds;
    auto it = sources_.find(channel);
    if (it == sources_.end()) return VoltsToCounts(0.0, code);
    if (it->second.kind == SignalSource::Kind::Count) return static_cast<uint16_t>(index);
    return VoltsToCounts(SourceVolts(it->second, t), code);
  }

  UsbBoard& board_;
  const AdcProduct product_;
  const std::map<uint32_t, SignalSource> sources_;
  std::mutex lock_;
  std::vector<uint8_t> block_;
  uint64_t left_ = 0;      // conversions of the armed acquisition not yet queued
  uint64_t produced_ = 0;  // conversions queued since the arm
  uint64_t clock_ = 0;     // conversions since power-up
  bool waiting_ = false;
  bool externalArmed_ = false;
  bool streaming_ = false;
  uint32_t externalStarts_ = 0;
};

struct Models {
  std::mutex lock;
  std::map<const UsbBoard*, std::weak_ptr<AdcModel>> byBoard;
};

Models& models() {
  static Models m;
  return m;
}

const bool registered = (Bus::AddModel(AddAdcModel), true);

}  // namespace

AdcProduct AdcProductOf(uint16_t pid) {
  uint16_t base = pid & ~0x100;
  if (pid == 0x8180) return {2, 2, 0, 0, true};
  if (pid == 0x8036 || pid == 0x8037) return {0, 0, 0, 2, false};
  if ((pid == 0x8060 || (pid >= 0x8070 && pid <= 0x807F)) && !(pid & 1)) return {0, 0, 0, 2, false};
  if (pid < 0x8040 || pid > 0x815F || (pid > 0x805F && pid < 0x8140)) return {};
  if (base <= 0x8044 || base == 0x805F) return {20, 16, 0, 0, false};
  if (base <= 0x8049) return {21, 64, 2, 0, false};
  return {21, uint32_t(((base - 0x804A) / 5 + 1) * 32), 3, 0, false};
}

void AddAdcModel(UsbBoard& board) {
  AdcProduct product = AdcProductOf(board.Pid());
  if (product.configBytes == 0 && product.immediateInputs == 0) return;
  auto model = std::make_shared<AdcModel>(board, product);
  model->Install(model);
  Models& m = models();
  std::lock_guard guard(m.lock);
  m.byBoard[&board] = model;
}

bool FireExternalStart(UsbBoard& board) {
  std::shared_ptr<AdcModel> model;
  {
    Models& m = models();
    std::lock_guard guard(m.lock);
    auto it = m.byBoard.find(&board);
    if (it != m.byBoard.end()) model = it->second.lock();
  }
  if (!model) return false;
  model->FireExternalStart();
  return true;
}

}  // namespace kelsim
