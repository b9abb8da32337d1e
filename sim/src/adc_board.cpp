#include "kelsim/adc_board.h"

#include "kelsim/counter_board.h"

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
constexpr uint16_t kEnd = 0;
// The arm request's data: the 32-bit value 5.
constexpr uint8_t kArmData[] = {5, 0, 0, 0};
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

}  // namespace

class AdcModel final : public BoardModel {
 public:
  AdcModel(UsbBoard& board, AdcParams product)
      : board_(board), product_(product), sources_(board.Config().channels),
        block_(product.configBytes, 0) {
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
      board_.OnBulkIn(kPipe, [self](uint32_t requested) { self->Produce(requested); });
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

  // The arm carries the sample count and the data 5; without data the
  // request ends the acquisition, or starts the frames of the digital-stream
  // board.
  Reply Acquire(const SetupPacket& setup, std::span<const uint8_t> data) {
    std::lock_guard guard(lock_);
    if (setup.wLength == sizeof kArmData && std::ranges::equal(data, kArmData)) {
      Arm((uint64_t{setup.wValue} << 16) | setup.wIndex);
      return Reply{};
    }
    const bool frames = product_.frames && setup.wValue == kStartFrames;
    if (setup.wLength != 0 || setup.wIndex != 0 || (setup.wValue != kEnd && !frames))
      return Reply::Stall();
    streaming_ = frames;
    left_ = 0;
    waiting_ = false;
    return Reply{};
  }

  void Arm(uint64_t count) {
    uint8_t mode = product_.frames ? 0 : block_[kTrigMode];
    left_ = count;
    produced_ = 0;
    counterStart_ = fastMode_ && (mode & kScan) && (mode & kCounterPaced);
    waiting_ = ((mode & kScan) && !(mode & kCounterPaced)) || counterStart_;
    externalArmed_ = waiting_ && !counterStart_ && (mode & kExternalStart);
    if (externalArmed_ && externalStarts_ > 0) {
      --externalStarts_;
      Begin();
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

  uint16_t Convert(uint32_t channel, uint64_t index) {
    size_t rangeBytes = std::min(block_.size(), kRangeBytes);
    size_t group = std::min<size_t>(channel >> product_.rangeShift, rangeBytes - 1);
    uint8_t code = block_[group];
    uint8_t cal = product_.frames ? 0 : block_[kCalMode];
    uint16_t raw = 0;
    if (cal & kCalSource) {
      ++clock_;
      raw = VoltsToCounts(cal & kCalReference ? kReferenceVolts : 0.0, code);
    } else {
      raw = Counts(channel, code, index);
    }
    return tables_[code & 1][raw];
  }

  uint16_t Counts(uint32_t channel, uint8_t code, uint64_t index) {
    double t = double(clock_++) * kConversionSeconds;
    auto it = sources_.find(channel);
    if (it == sources_.end()) return VoltsToCounts(0.0, code);
    if (it->second.kind == SignalSource::Kind::Count) return static_cast<uint16_t>(index);
    return VoltsToCounts(SourceVolts(it->second, t), code);
  }

  UsbBoard& board_;
  const AdcParams product_;
  std::mutex lock_;
  std::map<uint32_t, SignalSource> sources_;
  std::vector<uint8_t> block_;
  std::vector<uint16_t> tables_[2];  // unipolar, bipolar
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
