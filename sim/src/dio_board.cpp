/*
 * Simulates a digital I/O board on a UsbBoard. Install registers control-request handlers, plus
 * bulk-pipe handlers when the params enable streaming, and each handler forwards to a method of
 * the private State. State keeps the output latches, the direction bits per group, the tristate
 * bits and the simulated inputs behind one mutex, and DioModel's getters and setters use the same
 * fields under that lock. A read of the lines is built bit by bit: an output that is not floating
 * shows its latch, and every other line shows its input. A stream must be opened by request before
 * bulk data moves, and every change to a clock first calls Advance so the time before it is
 * counted at the old rates.
 */
#include "kelsim/dio_board.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "kelsim/dac_board.h"
#include "pacer.h"

namespace kelsim {
namespace {

// bRequest values the handlers are registered under; the debounce request serves both directions
// and tells set from read by wIndex (kDebounceSet, kDebounceRead).
constexpr uint8_t kReqWrite = 0x10;
constexpr uint8_t kReqRead = 0x11;
constexpr uint8_t kReqConfigure = 0x12;
constexpr uint8_t kReqQuery = 0x13;
constexpr uint8_t kReqConfigureMasked = 0x1F;
constexpr uint8_t kReqStreamWrite = 0xBB;
constexpr uint8_t kReqStreamRead = 0xBC;
constexpr uint8_t kReqClocks = 0xBD;
constexpr uint8_t kReqSpiWrite = 0xC0;
constexpr uint8_t kReqSpiRead = 0xC1;
constexpr uint8_t kReqSync = 0xC4;
constexpr uint8_t kReqDebounce = 0x18;
constexpr uint16_t kDebounceSet = 0x100;
constexpr uint16_t kDebounceRead = 0x101;
constexpr uint8_t kReqCombinedWrite = 0x8C;
constexpr uint8_t kWritePipe = 0x02;
constexpr uint8_t kReadPipe = 0x86;
// Size of the clock block SetClocks takes: a flag byte, then the write code and the read code,
// each low byte first.
constexpr uint16_t kClockBlockBytes = 5;
// Flag bits of that block; a set bit turns its clock off, so flags of 0 run both clocks.
constexpr uint8_t kWriteClockOff = 1;
constexpr uint8_t kReadClockOff = 2;
// A board that keeps time: the stream's FIFO in each direction, and the
// packets a read that ends part way has been sent.
constexpr uint64_t kFifoBytes = 32768;
// Abandoned rounds what it hands over down to a multiple of this.
constexpr uint64_t kPacketBytes = 512;
// Index of the PnP byte that enables single-bit writes; byte 0 must also be greater than this
// index.
constexpr size_t kPnpWrite1 = 14;
// Lines nobody drives read high: the constructor fills the inputs with this, and SetInputs pads
// short vectors with it.
constexpr uint8_t kPullUps = 0xFF;

// A byte flag arrives sign-extended to 16 bits.
bool SignExtendedByte(uint16_t v) { return v <= 0x7F || v >= 0xFF80; }

// The oscillator's control word travels high byte first, so the code the
// board keeps is the word with its bytes exchanged. The word holds the
// octave in bits 12-15 and a 10-bit DAC value in bits 2-11.
double OscillatorHz(uint16_t code) {
  // Example: code 0x0010 becomes word 0x1000, so octave 1 and dac 0, giving 2078·2/(2−0) = 2078
  // Hz; a larger dac shrinks the divisor toward about 1.001 and raises the rate.
  const auto word = static_cast<uint16_t>(code << 8 | code >> 8);
  const int octave = word >> 12;
  const int dac = (word >> 2) & 0x3FF;
  return 2078.0 * std::ldexp(1.0, octave) / (2.0 - dac / 1024.0);
}

// Bit 0 is the lowest bit of byte 0; the caller keeps bit below 8·bytes.size(), because nothing
// here checks it.
bool Bit(const std::vector<uint8_t>& bytes, uint32_t bit) {
  return (bytes[bit / 8] >> (bit % 8)) & 1;
}

// Masked update: only bits set in mask take next's value. Example: value 0xF0, mask 0x0F, next
// 0xAA gives 0xFA. Both spans must hold at least value.size() bytes.
void Change(std::vector<uint8_t>& value, std::span<const uint8_t> mask,
            std::span<const uint8_t> next) {
  for (size_t i = 0; i < value.size(); ++i)
    value[i] = static_cast<uint8_t>((value[i] & ~mask[i]) | (next[i] & mask[i]));
}

}  // namespace

// All mutable fields below are guarded by lock; handlers and DioModel's accessors take it before
// touching them.
struct DioModel::State {
  enum class Stream : uint8_t { None, Write, Read };

  // groups is configBits, or the byte count when configBits is 0. M and T round bits up to bytes:
  // bytes 3 with configBits 0 gives 3 groups and M 1. Everything starts as inputs with zero
  // latches and pulled-up inputs.
  State(UsbBoard& b, const DioParams& p)
      : board(b),
        params(p),
        D(p.bytes),
        groups(p.configBits != 0 ? p.configBits : p.bytes),
        M((groups + 7) / 8),
        T((p.tristates + 7) / 8),
        latches(D, 0),
        directions(M, 0),
        tristates(T, 0),
        inputs(D, kPullUps),
        written(b.Config().pacing.kind != Pacing::Kind::AsRead, kFifoBytes),
        spi(0x10000, 0) {}

  UsbBoard& board;
  const DioParams params;
  // Bytes of lines; the board has 8·D lines.
  const uint32_t D;
  // Number of direction bits; each covers 8·D/groups consecutive lines.
  const uint32_t groups;
  const uint32_t M;
  const uint32_t T;
  mutable std::mutex lock;
  std::vector<uint8_t> latches;
  std::vector<uint8_t> directions;
  std::vector<uint8_t> tristates;
  std::vector<uint8_t> inputs;
  std::optional<DioClocks> clocks;
  Stream stream = Stream::None;
  uint64_t readBytes = 0;  // of the reading stream's count since its open
  Pacer made;              // the reading stream's samples since its open
  OutputFifo written;      // the writing stream's samples
  // 64K register bytes, indexed by address << 8 | reg.
  std::vector<uint8_t> spi;
  DioSync sync;
  uint16_t debounceCount = 0;

  // Reads the board's PnP data on every call, so a change to it takes effect on the next
  // single-bit write.
  bool OneBitWrite() const {
    const std::vector<uint8_t> pnp = board.PnpData();
    return pnp.size() > kPnpWrite1 && pnp[0] > kPnpWrite1 && pnp[kPnpWrite1] != 0;
  }

  // Under the lock.
  std::vector<uint8_t> Lines() const {
    std::vector<uint8_t> lines(D, 0);
    const uint32_t count = 8 * D;
    for (uint32_t line = 0; line < count; ++line) {
      const bool output = Bit(directions, line * groups / count);
      const bool floating = params.tristates != 0 && Bit(tristates, line * params.tristates / count);
      // A floating output shows its input, just like a line set as input.
      const bool level = output && !floating ? Bit(latches, line) : Bit(inputs, line);
      if (level) lines[line / 8] |= static_cast<uint8_t>(1u << (line % 8));
    }
    return lines;
  }

  Reply Write(const SetupPacket& s, std::span<const uint8_t> data) {
    std::lock_guard guard(lock);
    // Zero-length form sets one line: wIndex is the line and wValue the level. Example: wIndex 10
    // with wValue 1 sets bit 2 of latches[1]. It needs single-bit writes enabled and a byte-sized,
    // sign-extended flag.
    if (s.wLength == 0) {
      if (!OneBitWrite() || s.wIndex >= 8 * D || !SignExtendedByte(s.wValue)) return Reply::Stall();
      const auto bit = static_cast<uint8_t>(1u << (s.wIndex % 8));
      uint8_t& latch = latches[s.wIndex / 8];
      latch = static_cast<uint8_t>(s.wValue != 0 ? latch | bit : latch & ~bit);
      return Reply{};
    }
    // The block form must replace all D latch bytes at once.
    if (s.wValue != 0 || s.wIndex != 0 || data.size() != D) return Reply::Stall();
    latches.assign(data.begin(), data.end());
    return Reply{};
  }

  Reply Read(const SetupPacket& s) {
    // Only setup fields are checked, so the checks run before the lock is taken.
    if (s.wValue != 0 || s.wIndex != 0 || s.wLength != D) return Reply::Stall();
    std::lock_guard guard(lock);
    return Reply{Lines()};
  }

  Reply Configure(const SetupPacket& s, std::span<const uint8_t> data) {
    std::lock_guard guard(lock);
    // First form: D latch bytes, M direction bytes, then M bytes that must all be zero. A nonzero
    // wValue floats every tristate bit (0xFF), and zero drives them all.
    if (s.wIndex == 0 && data.size() == D + 2 * M && SignExtendedByte(s.wValue) &&
        std::all_of(data.begin() + D + M, data.end(), [](uint8_t b) { return b == 0; })) {
      latches.assign(data.begin(), data.begin() + D);
      directions.assign(data.begin() + D, data.begin() + D + M);
      std::fill(tristates.begin(), tristates.end(), s.wValue != 0 ? 0xFF : 0x00);
      return Reply{};
    }
    // Second form, chosen by wIndex == D: latches, directions and tristate bytes, each given
    // directly, D+M+T bytes in all.
    if (s.wIndex == D && s.wValue == 0 && data.size() == D + M + T) {
      latches.assign(data.begin(), data.begin() + D);
      directions.assign(data.begin() + D, data.begin() + D + M);
      tristates.assign(data.begin() + D + M, data.end());
      return Reply{};
    }
    return Reply::Stall();
  }

  Reply Query(const SetupPacket& s) {
    // Reply layout mirrors the second Configure form without its latches: M direction bytes, then
    // T tristate bytes.
    if (s.wValue != 0 || s.wIndex != D || s.wLength != M + T) return Reply::Stall();
    std::lock_guard guard(lock);
    std::vector<uint8_t> answer = directions;
    answer.insert(answer.end(), tristates.begin(), tristates.end());
    return Reply{answer};
  }

  Reply ConfigureMasked(const SetupPacket& s, std::span<const uint8_t> data) {
    // Layout: direction mask and values (M each), latch mask and values (D each), tristate mask
    // and values (T each).
    if (s.wValue != 0 || s.wIndex != 0 || data.size() != 2 * (M + D + T)) return Reply::Stall();
    std::lock_guard guard(lock);
    Change(directions, data.subspan(0, M), data.subspan(M, M));
    Change(latches, data.subspan(2 * M, D), data.subspan(2 * M + D, D));
    Change(tristates, data.subspan(2 * (M + D), T), data.subspan(2 * (M + D) + T, T));
    return Reply{};
  }

  // Any pacing other than AsRead keeps time.
  bool Timed() const { return board.Config().pacing.kind != Pacing::Kind::AsRead; }

  // Samples a second of a clock of the block; 0 while it is off.
  double ClockHz(uint8_t off, uint16_t DioClocks::*code) const {
    // Fixed pacing overrides the board's code with the configured rate; any other pacing derives
    // the rate from the code.
    if (!clocks || (clocks->flags & off) != 0) return 0;
    const Pacing& pacing = board.Config().pacing;
    return pacing.kind == Pacing::Kind::Fixed ? pacing.hz : OscillatorHz((*clocks).*code);
  }
  double ReadHz() const {
    // The read clock makes samples only while a read stream is open.
    return stream == Stream::Read ? ClockHz(kReadClockOff, &DioClocks::readCode) : 0;
  }
  double WriteHz() const { return ClockHz(kWriteClockOff, &DioClocks::writeCode); }

  // Under the lock, before anything that changes a clock: what the clocks
  // made and played up to now, at the rates in force until now.
  void Advance() {
    made.Advance(ReadHz());
    written.Advance(WriteHz());
  }

  Reply OpenStream(const SetupPacket& s, Stream direction) {
    if (s.wValue != 0 || s.wIndex != 0 || s.wLength != 0) return Reply::Stall();
    std::lock_guard guard(lock);
    // Advance runs before the stream changes, so time already passed is counted under the old
    // stream and rates. Opening either direction replaces the other and restarts the read count
    // from zero.
    Advance();
    stream = direction;
    readBytes = 0;
    made.Start();
    return Reply{};
  }

  Reply SetClocks(const SetupPacket& s, std::span<const uint8_t> data) {
    if (s.wValue != 0 || s.wIndex != 0 || data.size() != kClockBlockBytes) return Reply::Stall();
    std::lock_guard guard(lock);
    Advance();
    clocks = DioClocks{data[0], static_cast<uint16_t>(data[1] | data[2] << 8),
                       static_cast<uint16_t>(data[3] | data[4] << 8)};
    return Reply{};
  }

  OutTake Streamed(std::span<const uint8_t> data) {
    std::lock_guard guard(lock);
    // Bulk data outside an open write stream takes nothing and fails with ERROR_GEN_FAILURE.
    if (stream != Stream::Write) return {0, ERROR_GEN_FAILURE};
    Advance();
    return written.Take(data, WriteHz());
  }

  std::vector<uint8_t> Played() {
    std::lock_guard guard(lock);
    // Advance first, so samples played up to this moment are included.
    Advance();
    return written.TakePlayed();
  }

  // Under the lock: the next bytes of the count.
  void Count(std::span<uint8_t> out) {
    for (uint8_t& b : out) {
      // The read stream is a counter of 16-bit samples sent low byte first: byte 513 is sample
      // 256, odd, so it sends 256 >> 8 = 0x01.
      const uint64_t sample = readBytes / 2;
      b = static_cast<uint8_t>(readBytes % 2 == 0 ? sample : sample >> 8);
      ++readBytes;
    }
  }

  // Under the lock: the bytes made and not yet read.
  uint64_t Held() const { return 2 * made.Ticks() - readBytes; }

  // Writes the next bytes of the count straight into a read's buffer, so
  // each read gets its own: reads of several threads never wait on data
  // that another read took. Without a running read clock it gives nothing,
  // and the read waits. A board that keeps time gives a read its bytes once
  // it has made them all; what its FIFO could not hold since the last read
  // is lost, oldest first.
  FillResult Fill(std::span<uint8_t> room, bool again) {
    std::lock_guard guard(lock);
    const bool running = clocks && (clocks->flags & kReadClockOff) == 0;
    // While the board reports anything queued on the read pipe, this gives nothing.
    if (stream != Stream::Read || board.InQueued(kReadPipe) != 0) return {};
    // An untimed board gives bytes only while the read clock runs; a timed one goes by what it has
    // made.
    if (!Timed() && !running) return {};
    if (Timed()) {
      Advance();
      // On a first attempt, anything beyond the FIFO is dropped by skipping the count forward:
      // Held 40000 moves readBytes on by 7232, leaving 32768.
      if (!again && Held() > kFifoBytes) readBytes += Held() - kFifoBytes;
      // Too few bytes: nothing now, plus when the missing samples will be made. Example: room 1024
      // and Held 100 give (924+1)/2 = 462 samples at the read rate.
      if (Held() < room.size()) return {0, Pacer::Due((room.size() - Held() + 1) / 2, ReadHz())};
    }
    // Reached by an untimed board with the clock running, or a timed one holding enough; the whole
    // room is filled.
    Count(room);
    return {room.size()};
  }

  // A read that ends waiting has been sent the whole packets made by then.
  size_t Abandoned(std::span<uint8_t> room) {
    std::lock_guard guard(lock);
    if (!Timed() || stream != Stream::Read) return 0;
    Advance();
    // Example: Held 1300 and room 4096 send 1300/512·512 = 1024 bytes, and the count moves on by
    // that much.
    const uint64_t sent = std::min<uint64_t>(Held(), room.size()) / kPacketBytes * kPacketBytes;
    Count(room.first(sent));
    return sent;
  }

  Reply Sync(const SetupPacket& s) {
    // The divisor is wValue's low byte; the ticks are wValue's high byte and both bytes of wIndex.
    const DioSync next{static_cast<uint8_t>(s.wValue),
                       {static_cast<uint8_t>(s.wValue >> 8), static_cast<uint8_t>(s.wIndex),
                        static_cast<uint8_t>(s.wIndex >> 8)}};
    // A zero divisor is only accepted when all ticks are zero too.
    if (s.wLength != 0 || (next.divisor == 0 && next.ticks != decltype(next.ticks){}))
      return Reply::Stall();
    std::lock_guard guard(lock);
    sync = next;
    return Reply{};
  }

  Reply SetDebounce(const SetupPacket& s) {
    if (s.wIndex != kDebounceSet || s.wLength != 0) return Reply::Stall();
    std::lock_guard guard(lock);
    // Only stored; ReadDebounced does not use it.
    debounceCount = s.wValue;
    return Reply{};
  }

  Reply ReadDebounced(const SetupPacket& s) {
    if (s.wValue != 0 || s.wIndex != kDebounceRead || s.wLength != 2 * D) return Reply::Stall();
    std::lock_guard guard(lock);
    std::vector<uint8_t> state = Lines();
    // The reply is the current lines twice over, 2·D bytes.
    state.insert(state.end(), state.begin(), state.end());
    return Reply{state};
  }

  // The latches and the analog outputs in one block, each part behind its
  // byte count; a count the board does not have stalls.
  Reply CombinedWrite(const SetupPacket& s, std::span<const uint8_t> data) {
    // Layout: data[0] = D, D latch bytes, a byte holding the analog byte count, then one
    // low-byte-first value per DAC output. Example: D 2 and 4 outputs make 2, l0, l1, 8, then 8
    // bytes, 12 in all.
    const std::shared_ptr<DacModel> dac = board.Model<DacModel>();
    if (s.wValue != 0 || s.wIndex != 0 || !dac || data.size() < 2 + D || data[0] != D)
      return Reply::Stall();
    const std::span<const uint8_t> analog = data.subspan(2 + D);
    if (data[1 + D] != analog.size() || analog.size() != 2 * dac->Outputs().size())
      return Reply::Stall();
    std::vector<uint16_t> values(analog.size() / 2);
    for (size_t i = 0; i < values.size(); ++i)
      values[i] = static_cast<uint16_t>(analog[2 * i] | analog[2 * i + 1] << 8);
    // The DAC is set before this model's lock is taken, and before the latches change.
    dac->SetOutputs(values);
    std::lock_guard guard(lock);
    latches.assign(data.begin() + 1, data.begin() + 1 + D);
    return Reply{};
  }

  Reply SpiWrite(const SetupPacket& s) {
    // wIndex is the register index (address in the high byte, register in the low byte); wValue
    // must fit a byte.
    if (s.wValue > 0xFF || s.wLength != 0) return Reply::Stall();
    std::lock_guard guard(lock);
    spi[s.wIndex] = static_cast<uint8_t>(s.wValue);
    return Reply{};
  }

  Reply SpiRead(const SetupPacket& s) {
    if (s.wValue != 0 || s.wLength != 1) return Reply::Stall();
    std::lock_guard guard(lock);
    return Reply{{spi[s.wIndex]}};
  }
};

DioModel::DioModel(UsbBoard& board, const DioParams& params)
    : state_(std::make_unique<State>(board, params)) {}

DioModel::~DioModel() = default;

// Must be called once with the shared_ptr that owns this model, because every handler keeps a copy
// of it.
void DioModel::Install(const std::shared_ptr<DioModel>& self) {
  State* s = state_.get();
  UsbBoard& b = s->board;
  // The handlers keep the model alive as long as the board holds them.
  auto on = [&](uint8_t request, Direction direction, auto handler) {
    b.OnControl(request, direction,
                [self, s, handler](const SetupPacket& setup, std::span<const uint8_t> data) {
                  return handler(*s, setup, data);
                });
  };
  on(kReqWrite, Direction::Out, [](State& st, auto& setup, auto data) { return st.Write(setup, data); });
  on(kReqRead, Direction::In, [](State& st, auto& setup, auto) { return st.Read(setup); });
  on(kReqConfigure, Direction::Out,
     [](State& st, auto& setup, auto data) { return st.Configure(setup, data); });
  on(kReqQuery, Direction::In, [](State& st, auto& setup, auto) { return st.Query(setup); });
  on(kReqConfigureMasked, Direction::Out,
     [](State& st, auto& setup, auto data) { return st.ConfigureMasked(setup, data); });
  // Stream requests and bulk pipes are registered only when the params ask for them.
  if (s->params.stream) {
    on(kReqStreamWrite, Direction::Out,
       [](State& st, auto& setup, auto) { return st.OpenStream(setup, State::Stream::Write); });
    on(kReqClocks, Direction::Out,
       [](State& st, auto& setup, auto data) { return st.SetClocks(setup, data); });
    b.OnBulkOutTake(kWritePipe,
                    [self, s](std::span<const uint8_t> data) { return s->Streamed(data); });
  }
  if (s->params.readStream) {
    on(kReqStreamRead, Direction::Out,
       [](State& st, auto& setup, auto) { return st.OpenStream(setup, State::Stream::Read); });
    // Fill serves each read attempt, and Abandoned decides what a read that stops waiting
    // receives.
    b.OnBulkInFill(kReadPipe,
                   {[self, s](std::span<uint8_t> room, bool again) { return s->Fill(room, again); },
                    [self, s](std::span<uint8_t> room) { return s->Abandoned(room); }});
  }
  if (s->params.sync)
    on(kReqSync, Direction::Out, [](State& st, auto& setup, auto) { return st.Sync(setup); });
  if (s->params.debounce) {
    on(kReqDebounce, Direction::Out,
       [](State& st, auto& setup, auto) { return st.SetDebounce(setup); });
    // The same request number serves set (OUT) and read (IN).
    on(kReqDebounce, Direction::In,
       [](State& st, auto& setup, auto) { return st.ReadDebounced(setup); });
  }
  if (s->params.combinedWrite)
    on(kReqCombinedWrite, Direction::Out,
       [](State& st, auto& setup, auto data) { return st.CombinedWrite(setup, data); });
  if (s->params.spi) {
    on(kReqSpiWrite, Direction::Out, [](State& st, auto& setup, auto) { return st.SpiWrite(setup); });
    on(kReqSpiRead, Direction::In, [](State& st, auto& setup, auto) { return st.SpiRead(setup); });
  }
}

std::vector<uint8_t> DioModel::Latches() const {
  std::lock_guard guard(state_->lock);
  return state_->latches;
}

std::vector<uint8_t> DioModel::Directions() const {
  std::lock_guard guard(state_->lock);
  return state_->directions;
}

std::vector<uint8_t> DioModel::Tristates() const {
  std::lock_guard guard(state_->lock);
  return state_->tristates;
}

void DioModel::SetInputs(std::vector<uint8_t> inputs) {
  std::lock_guard guard(state_->lock);
  // Short vectors are padded with pull-ups and long ones are cut to D bytes.
  inputs.resize(state_->D, kPullUps);
  state_->inputs = std::move(inputs);
}

std::optional<DioClocks> DioModel::Clocks() const {
  std::lock_guard guard(state_->lock);
  return state_->clocks;
}

// Played takes the lock itself.
std::vector<uint8_t> DioModel::TakeStreamed() { return state_->Played(); }

DioSync DioModel::Sync() const {
  std::lock_guard guard(state_->lock);
  return state_->sync;
}

uint16_t DioModel::DebounceCount() const {
  std::lock_guard guard(state_->lock);
  return state_->debounceCount;
}

// address << 8 | reg covers 0 to 0xFFFF, the whole register array.
uint8_t DioModel::SpiRegister(uint8_t address, uint8_t reg) const {
  std::lock_guard guard(state_->lock);
  return state_->spi[address << 8 | reg];
}

void DioModel::SetSpiRegister(uint8_t address, uint8_t reg, uint8_t value) {
  std::lock_guard guard(state_->lock);
  state_->spi[address << 8 | reg] = value;
}

// The model is installed before it is added, so its handlers hold their own reference from the
// start.
void AddDioModel(UsbBoard& board, const DioParams& params) {
  auto model = std::make_shared<DioModel>(board, params);
  model->Install(model);
  board.AddModel(model);
}

}  // namespace kelsim
