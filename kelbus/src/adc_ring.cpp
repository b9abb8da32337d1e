// Ring acquisition: ADC_BulkContinuousRingStart runs the continuous
// acquisition (adc_cont.h) into a ring of the library's own, which its
// callback fills; ADC_ReadData takes whole scans out, waiting up to a
// time-out, and converts them to volts; ADC_FullStartRing sets up block,
// calibration, ring and pacing clock in one call. ADC_BulkContinuousEnd
// ends the ring with its acquisition.
//
// The ring counts the words ever put in and taken out (64 bits, never
// wrapping): their difference is its fill, so a full ring never reads as
// empty. The callback is its one writer; readers take turns under the
// ring's read lock. A copy into the ring and a copy out of it never run at
// once, so a reader never takes words the writer is replacing; a writer
// that got more than a ring ahead has overwritten the oldest scans, and the
// reader passes over every scan it touched, whole.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "adc_cont.h"
#include "api.h"

namespace kelbus {

struct TRingAcqData {
  // `share`: the ring's part of the acquisition memory, words * 2 bytes.
  TRingAcqData(uint32_t words, TMemoryShare share)
      : Share(std::move(share)),
        RingBuffer(std::make_unique_for_overwrite<uint16_t[]>(words)),
        RingWords(words) {}
  ~TRingAcqData() {
    RingBuffer.reset();
    ReturnFreedMemory();
  }
  TRingAcqData(const TRingAcqData&) = delete;
  TRingAcqData& operator=(const TRingAcqData&) = delete;

  const TMemoryShare Share;
  std::unique_ptr<uint16_t[]> RingBuffer;
  const uint32_t RingWords;
  // Guards the ring's words and nWritten. Held only for one copy in or out.
  std::mutex hRingMutex;
  uint64_t nWritten = 0;
  // One reader at a time; End takes it to know no reader is left inside.
  std::mutex hReadMutex;
  uint64_t nRead = 0;  // under hReadMutex
  // Wakes the reader after every buffer put in (a wake-up, not a count), and
  // for good once the stream is over.
  std::mutex hWakeMutex;
  std::condition_variable hWake;
  bool bSignaled = false;
  bool bEnded = false;
};

namespace {

using Clock = std::chrono::steady_clock;
using TDeadline = std::optional<Clock::time_point>;

constexpr uint32_t BlockBytes = 512;
constexpr uint32_t MinRingBytes = 4096;
constexpr uint32_t RingInitialBufs = 3;
// Digital-stream frames: AD0, AD1, then the digital inputs, high half first.
constexpr uint32_t FrameWords = 4;
constexpr uint32_t FrameOutputs = 3;
// Bit 0 of byte 17: the board's scans are paced by counter 0.
constexpr uint8_t tmCounterPaced = 0x01;

void Wake(TRingAcqData& ring, bool ended) {
  {
    std::lock_guard lock(ring.hWakeMutex);
    ring.bSignaled = true;
    ring.bEnded = ring.bEnded || ended;
  }
  ring.hWake.notify_all();
}

// The stream's sink: copies every buffer into the ring, which it keeps
// while the stream runs. A pool buffer is never larger than the ring.
TContSink RingSink(std::shared_ptr<TRingAcqData> ring) {
  return [ring = std::move(ring)](uint16_t* pBuf, uint32_t BufSize, uint32_t Flags) {
    if (Flags & cfEndOfStream) return Wake(*ring, true);
    const uint32_t n = std::min(BufSize / 2, ring->RingWords);
    if (n == 0) return;
    {
      std::lock_guard lock(ring->hRingMutex);
      const auto at = static_cast<uint32_t>(ring->nWritten % ring->RingWords);
      const uint32_t first = std::min(n, ring->RingWords - at);
      std::memcpy(ring->RingBuffer.get() + at, pBuf, size_t{first} * 2);
      std::memcpy(ring->RingBuffer.get(), pBuf + first, size_t{n - first} * 2);
      ring->nWritten += n;
    }
    Wake(*ring, false);
  };
}

// How a scan lies in the ring, from the caller's block.
struct TScanLayout {
  bool frames = false;
  uint32_t start = 0;
  uint32_t channels = 0;
  uint32_t samples = 1;
  uint32_t words = 0;    // per scan
  uint32_t outputs = 0;  // doubles per scan
};

// 87 for a scan whose channels the board does not have.
TScanLayout ScanLayout(const TDeviceData& d, std::span<const uint8_t> block) {
  TScanLayout l;
  if (d.Caps.bADCDIOStream) {
    l.frames = true;
    l.words = FrameWords;
    l.outputs = FrameOutputs;
    return l;
  }
  const uint32_t mux = d.Caps.ADCMUXChannels;
  const auto [start, end] = DecodeScanLimits(block);
  if (start >= mux || end >= mux) throw ResultError(ERROR_INVALID_PARAMETER);
  l.start = start;
  l.channels = end >= start ? end - start + 1 : mux - start + end + 1;
  l.samples = block[cbOversample] + 1u;
  l.words = l.channels * l.samples;
  l.outputs = l.channels;
  return l;
}

// The mean of `samples` counts summed in `s`, in volts, in integers until
// the one division.
double SumToVolts(int64_t s, uint32_t samples, uint8_t code) {
  const int64_t full = int64_t{65536} * samples;
  if (code & 1) s = 2 * s - full;
  if (!(code & 2)) s *= 2;
  if (!(code & 4)) s *= 5;
  return double(s) / double(full);
}

// Scans of ring words into the caller's doubles.
std::vector<double> ConvertRingScans(const TDeviceData& d, std::span<const uint8_t> block,
                                     const TScanLayout& l, std::span<const uint16_t> words) {
  const size_t scans = words.size() / l.words;
  std::vector<double> out;
  out.reserve(scans * l.outputs);
  for (size_t scan = 0; scan < scans; ++scan) {
    const uint16_t* w = words.data() + scan * l.words;
    if (l.frames) {
      out.push_back(SumToVolts(w[0], 1, block[0]));
      out.push_back(SumToVolts(w[1], 1, block[1]));
      out.push_back(double(uint32_t(w[2]) << 16 | w[3]));
      continue;
    }
    uint32_t c = l.start;
    for (uint32_t k = 0; k < l.channels; ++k, w += l.samples) {
      int64_t s = 0;
      for (uint32_t i = 0; i < l.samples; ++i) s += w[i];
      out.push_back(SumToVolts(s, l.samples, ChannelRangeCode(block, d, c)));
      c = (c + 1) % d.Caps.ADCMUXChannels;
    }
  }
  return out;
}

// One ADC_ReadData, under the ring's read lock: its ring, the caller's
// block and layout, and where the scans it takes go.
class TRingReader {
 public:
  TRingReader(const TDeviceData& d, TRingAcqData& ring, std::vector<uint8_t> block,
              const TScanLayout& layout, double* pData)
      : d_(d), ring_(ring), block_(std::move(block)), layout_(layout), data_(pData) {}

  // Takes `most` whole scans at most, or none when fewer than `least` are
  // there, and writes them to the caller after the `done` scans before
  // them; only then do they leave the ring. The number taken.
  uint64_t Take(uint64_t least, uint64_t most, uint64_t done) {
    std::unique_ptr<uint16_t[]> words;
    uint32_t n = 0;
    {
      std::lock_guard lock(ring_.hRingMutex);
      PassOverrun();
      const uint64_t scans = std::min((ring_.nWritten - ring_.nRead) / layout_.words, most);
      if (scans == 0 || scans < least) return 0;
      n = static_cast<uint32_t>(scans * layout_.words);  // at most the ring
      words = std::make_unique_for_overwrite<uint16_t[]>(n);
      const auto at = static_cast<uint32_t>(ring_.nRead % ring_.RingWords);
      const uint32_t first = std::min(n, ring_.RingWords - at);
      std::memcpy(words.get(), ring_.RingBuffer.get() + at, size_t{first} * 2);
      std::memcpy(words.get() + first, ring_.RingBuffer.get(), size_t{n - first} * 2);
    }
    const auto out = ConvertRingScans(d_, block_, layout_, {words.get(), n});
    win::WriteToCaller(data_ + done * layout_.outputs, out.data(), out.size() * sizeof(double),
                       ERROR_INTERNAL_ERROR);
    ring_.nRead += n;
    return n / layout_.words;
  }

  // As the ring's wait step: false once the deadline has passed; else waits
  // for the next buffer, the end of the stream or the deadline.
  bool Wait(const TDeadline& deadline) {
    std::unique_lock lock(ring_.hWakeMutex);
    if (deadline && Clock::now() >= *deadline) return false;
    auto woken = [&] { return ring_.bSignaled || ring_.bEnded; };
    if (deadline)
      ring_.hWake.wait_until(lock, *deadline, woken);
    else
      ring_.hWake.wait(lock, woken);
    ring_.bSignaled = false;
    return true;
  }

  // Everything the stream brought is in the ring once this is true.
  bool Ended() {
    std::lock_guard lock(ring_.hWakeMutex);
    return ring_.bEnded;
  }

 private:
  // Under hRingMutex: words older than the last ring-full are overwritten;
  // the scans they belong to are passed over whole.
  void PassOverrun() {
    const uint64_t fill = ring_.nWritten - ring_.nRead;
    if (fill <= ring_.RingWords) return;
    const uint64_t lost = fill - ring_.RingWords;
    ring_.nRead += (lost + layout_.words - 1) / layout_.words * layout_.words;
  }

  const TDeviceData& d_;
  TRingAcqData& ring_;
  const std::vector<uint8_t> block_;
  const TScanLayout layout_;
  double* const data_;
};

// |timeout| seconds from now on the monotonic clock; none for an infinite
// one or one too far to count in.
TDeadline Deadline(double timeout) {
  const double ms = std::nearbyint(std::fabs(timeout) * 1000);
  if (!(ms < 1e15)) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(int64_t(ms));
}

// A read that got no scan: with a deadline, 1460 whether it passed or the
// stream ended first. A read without one ends only with the stream: the
// code of the read that stopped it, or 50 once no ring runs.
DWORD NoScans(const TContStream& s, const TDeadline& deadline) {
  if (deadline) return ERROR_TIMEOUT;
  const DWORD status = s.Acq->IOStatus();
  return status != ERROR_SUCCESS ? status : ERROR_NOT_SUPPORTED;
}

DWORD ReadNow(TRingReader& r, uint64_t wanted, uint64_t& scans) {
  scans = r.Take(1, wanted, 0);
  return scans != 0 ? ERROR_SUCCESS : ERROR_TIMEOUT;
}

// All or nothing: the scan count stays as asked when they all came.
DWORD ReadAll(TRingReader& r, const TContStream& c, uint64_t wanted, uint64_t& scans,
              const TDeadline& deadline) {
  for (;;) {
    const bool over = r.Ended();
    if (r.Take(wanted, wanted, 0) != 0) return ERROR_SUCCESS;
    if (over || !r.Wait(deadline)) break;
  }
  scans = 0;
  return NoScans(c, deadline);
}

// As many as come before the deadline.
DWORD ReadSome(TRingReader& r, const TContStream& c, uint64_t wanted, uint64_t& scans,
               const TDeadline& deadline) {
  uint64_t got = 0;
  for (;;) {
    const bool over = r.Ended();
    got += r.Take(1, wanted - got, got);
    if (got == wanted || over || !r.Wait(deadline)) break;
  }
  scans = got;
  return got != 0 ? ERROR_SUCCESS : NoScans(c, deadline);
}

// Scans leave the ring as they are written out: both outputs must take
// what a read may give before the first is taken.
void ProbeOutputs(uint32_t* ScansToRead, double* pData, uint64_t doubles) {
  win::ProbeCallerWritable(ScansToRead, sizeof *ScansToRead, ERROR_INTERNAL_ERROR);
  if (doubles > SIZE_MAX / sizeof(double)) throw ResultError(ERROR_INTERNAL_ERROR);
  win::ProbeCallerWritable(pData, size_t(doubles) * sizeof(double), ERROR_INTERNAL_ERROR);
}

// One ADC_ReadData on the slot's ring.
DWORD ReadData(TDeviceData& d, uint8_t* pConfigBuf, uint32_t* ScansToRead, double* pData,
               double Timeout) {
  const std::shared_ptr<TContStream> stream = CurrentStream(d);
  if (!stream || !stream->Ring) return ERROR_NOT_SUPPORTED;
  const TContStream& c = *stream;
  const uint32_t wanted = LoadFromCaller(ScansToRead);
  if (wanted == 0) return ERROR_SUCCESS;
  if (std::isnan(Timeout)) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> block(d.Caps.ConfigBytes);
  win::ReadFromCaller(block.data(), pConfigBuf, block.size(), ERROR_INTERNAL_ERROR);
  const TScanLayout layout = ScanLayout(d, block);
  if (Timeout < 0 && uint64_t{wanted} * layout.words > c.Ring->RingWords)
    return ERROR_BAD_LENGTH;
  ProbeOutputs(ScansToRead, pData, uint64_t{wanted} * layout.outputs);
  std::lock_guard reader(c.Ring->hReadMutex);
  TRingReader r(d, *c.Ring, std::move(block), layout, pData);
  uint64_t scans = wanted;
  DWORD result = ERROR_SUCCESS;
  if (Timeout == 0)
    result = ReadNow(r, wanted, scans);
  else if (Timeout < 0)
    result = ReadAll(r, c, wanted, scans, Deadline(Timeout));
  else
    result = ReadSome(r, c, wanted, scans, Deadline(Timeout));
  StoreToCaller(ScansToRead, uint32_t(scans));
  return result;
}

}  // namespace

void EndRing(TRingAcqData& ring) {
  Wake(ring, true);
  std::lock_guard exclude(ring.hReadMutex);
}

}  // namespace kelbus

namespace kelbus::api {

uint32_t ADC_BulkContinuousRingStart(uint32_t DeviceIndex, uint32_t RingBufferSize,
                                     uint32_t BlocksPerBuffer) {
  return RunExport(DeviceIndex, HasContinuous, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    const uint32_t ringBytes = RingBufferSize / BlockBytes * BlockBytes;
    if (ringBytes < MinRingBytes || BlocksPerBuffer > ringBytes / BlockBytes)
      return ERROR_INVALID_USER_BUFFER;
    const uint32_t bufBytes = BlocksPerBuffer != 0
                                  ? BlocksPerBuffer * BlockBytes
                                  : (ringBytes + MinRingBytes - 1) / MinRingBytes * BlockBytes;
    if (AcquisitionRunning(d)) return ResultBusy;
    TMemoryShare share;
    if (!share.Grow(ringBytes)) return ERROR_OUTOFMEMORY;
    auto ring = std::make_shared<TRingAcqData>(ringBytes / 2, std::move(share));
    TContSettings s{.BytesPerBuf = bufBytes,
                    .InitialBufs = RingInitialBufs,
                    .Sink = RingSink(ring),
                    .Style = d.Caps.bADCDIOStream ? bsDIO : bsADC,
                    .bCounterControl = false,
                    .DivisorA = 0,
                    .DivisorB = 0,
                    .Ring = ring};
    return StartContinuous(slot, d, s);
  });
}

// A wait of the caller's thread: the slot's close and the library's end let
// it return before they go on.
uint32_t ADC_ReadData(uint32_t DeviceIndex, uint8_t* pConfigBuf, uint32_t* ScansToRead,
                      double* pData, double Timeout) {
  return RunExport(DeviceIndex, HasContinuous, [&](uint32_t, TDeviceData& d) -> DWORD {
    return d.Waits.Run([&] { return ReadData(d, pConfigBuf, ScansToRead, pData, Timeout); });
  });
}

uint32_t ADC_FullStartRing(uint32_t DeviceIndex, uint8_t* pConfigBuf, uint32_t* ConfigBufSize,
                           const char* CalFileName, double* Hz, uint32_t RingBufferSize,
                           uint32_t BlocksPerBuffer) {
  return RunExport(DeviceIndex, HasContinuous, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (d.Caps.ConfigBytes == 0) return ERROR_INVALID_ACCESS_TO_LOCATION;
    if (LoadFromCaller(ConfigBufSize) < d.Caps.ConfigBytes) {
      StoreToCaller(ConfigBufSize, d.Caps.ConfigBytes);
      return ERROR_INSUFFICIENT_BUFFER;
    }
    if (pConfigBuf == nullptr) return ERROR_INVALID_PARAMETER;
    // The ring start below would refuse a busy slot too, but only after the
    // pacing clock and the block of the acquisition already running there
    // were changed under it.
    if (AcquisitionRunning(d)) return ResultBusy;
    const bool paced =
        d.Caps.bADCBulk && (LoadFromCaller(pConfigBuf + cbTrigMode) & tmCounterPaced) != 0;
    if (paced) {
      double off = 0;
      if (DWORD r = CTR_StartOutputFreq(slot, 0, &off)) return r;
    }
    if (DWORD r = ADC_SetConfig(slot, pConfigBuf, ConfigBufSize)) return r;
    if (CalFileName != nullptr) {
      const DWORD r = ADC_SetCal(slot, CalFileName);
      if (r != ERROR_SUCCESS && r != ERROR_NOT_SUPPORTED) return r;
    }
    if (DWORD r = ADC_BulkContinuousRingStart(slot, RingBufferSize, BlocksPerBuffer)) return r;
    if (d.Caps.bADCDIOStream) {
      if (Hz != nullptr) win::CopyToCaller(Hz, &d.Caps.RootClock, sizeof *Hz);
    } else if (paced) {
      CTR_StartOutputFreq(slot, 0, Hz);
    }
    return ERROR_SUCCESS;
  });
}

}  // namespace kelbus::api
