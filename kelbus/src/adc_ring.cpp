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
// ring's read lock. Each count is published after the data it covers.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>

#include "adc_cont.h"
#include "api.h"

namespace kelbus {

struct TRingAcqData {
  explicit TRingAcqData(uint32_t words)
      : RingBuffer(std::make_unique_for_overwrite<uint16_t[]>(words)), RingWords(words) {}

  std::unique_ptr<uint16_t[]> RingBuffer;
  const uint32_t RingWords;
  std::atomic<uint64_t> nWritten{0};
  std::atomic<uint64_t> nRead{0};
  // One reader at a time; End takes it to know no reader is left inside.
  std::mutex hReadMutex;
  // Wakes the reader after every buffer put in (a wake-up, not a count), and
  // for good once the stream is over.
  std::mutex hWakeMutex;
  std::condition_variable hWake;
  bool bSignaled = false;
  bool bEnded = false;
};

namespace {

using Clock = std::chrono::steady_clock;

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

// The buffer thread's callback: copies every buffer into the ring of the
// slot named by the context. A pool buffer is never larger than the ring.
void RingAcqCallback(uint16_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t Context) {
  if (Context >= MaxDevices) return;
  const auto ring = CurrentContinuous(DeviceTable[Context]).Ring;
  if (!ring) return;
  if (Flags & cfEndOfStream) return Wake(*ring, true);
  const uint32_t n = std::min(BufSize / 2, ring->RingWords);
  if (n == 0) return;
  const uint64_t written = ring->nWritten.load(std::memory_order_relaxed);
  const auto at = static_cast<uint32_t>(written % ring->RingWords);
  const uint32_t first = std::min(n, ring->RingWords - at);
  std::memcpy(ring->RingBuffer.get() + at, pBuf, size_t{first} * 2);
  std::memcpy(ring->RingBuffer.get(), pBuf + first, size_t{n - first} * 2);
  ring->nWritten.store(written + n, std::memory_order_release);
  Wake(*ring, false);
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

// One ADC_ReadData: its ring, the caller's block and layout, and where the
// scans it takes go.
class TRingReader {
 public:
  TRingReader(const TDeviceData& d, TRingAcqData& ring, std::vector<uint8_t> block,
              double* pData)
      : d_(d), ring_(ring), block_(std::move(block)), layout_(ScanLayout(d, block_)),
        data_(pData) {}

  const TScanLayout& Layout() const { return layout_; }

  // Whole scans in the ring. A writer that got more than a ring ahead has
  // overwritten the oldest scans: they are skipped, whole.
  uint64_t Available() {
    const uint64_t written = ring_.nWritten.load(std::memory_order_acquire);
    uint64_t read = ring_.nRead.load(std::memory_order_relaxed);
    if (written - read > ring_.RingWords) {
      const uint64_t lost = written - read - ring_.RingWords;
      read += (lost + layout_.words - 1) / layout_.words * layout_.words;
      ring_.nRead.store(read, std::memory_order_release);
    }
    return (written - read) / layout_.words;
  }

  // Copies `scans` scans out, converts them and writes them to the caller
  // after the `done` scans before them; only then do they leave the ring.
  void Take(uint64_t scans, uint64_t done) {
    const uint64_t read = ring_.nRead.load(std::memory_order_relaxed);
    const auto n = static_cast<uint32_t>(scans * layout_.words);
    std::vector<uint16_t> words(n);
    const auto at = static_cast<uint32_t>(read % ring_.RingWords);
    const uint32_t first = std::min(n, ring_.RingWords - at);
    std::memcpy(words.data(), ring_.RingBuffer.get() + at, size_t{first} * 2);
    std::memcpy(words.data() + first, ring_.RingBuffer.get(), size_t{n - first} * 2);
    const auto out = ConvertRingScans(d_, block_, layout_, words);
    win::WriteToCaller(data_ + done * layout_.outputs, out.data(), out.size() * sizeof(double),
                       ERROR_INTERNAL_ERROR);
    ring_.nRead.store(read + n, std::memory_order_release);
  }

  // Waits for the next buffer, the end of the stream or the deadline; false
  // once the deadline has passed or the stream is over.
  bool Wait(const std::optional<Clock::time_point>& deadline) {
    std::unique_lock lock(ring_.hWakeMutex);
    auto woken = [&] { return ring_.bSignaled || ring_.bEnded; };
    if (deadline)
      ring_.hWake.wait_until(lock, *deadline, woken);
    else
      ring_.hWake.wait(lock, woken);
    ring_.bSignaled = false;
    return !ring_.bEnded && (!deadline || Clock::now() < *deadline);
  }

  bool Ended() {
    std::lock_guard lock(ring_.hWakeMutex);
    return ring_.bEnded;
  }

 private:
  const TDeviceData& d_;
  TRingAcqData& ring_;
  const std::vector<uint8_t> block_;
  const TScanLayout layout_;
  double* const data_;
};

// |timeout| seconds from now on the monotonic clock; none for an infinite
// one or one too far to count in.
std::optional<Clock::time_point> Deadline(double timeout) {
  const double ms = std::nearbyint(std::fabs(timeout) * 1000);
  if (!(ms < 1e15)) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(int64_t(ms));
}

// What a reader that can get no more scans reports: the read that stopped
// the stream, or that no ring runs any more.
DWORD EndedCode(const TContinuous& c) {
  const DWORD status = c.Acq ? c.Acq->IOStatus() : ERROR_SUCCESS;
  return status != ERROR_SUCCESS ? status : ERROR_NOT_SUPPORTED;
}

DWORD ReadNow(TRingReader& r, uint64_t wanted, uint64_t& scans) {
  const uint64_t t = std::min(r.Available(), wanted);
  scans = t;
  if (t == 0) return ERROR_TIMEOUT;
  r.Take(t, 0);
  return ERROR_SUCCESS;
}

// All or nothing: the scan count stays as asked when they all came.
DWORD ReadAll(TRingReader& r, const TContinuous& c, uint64_t wanted, uint64_t& scans,
              const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    if (r.Available() >= wanted) {
      r.Take(wanted, 0);
      return ERROR_SUCCESS;
    }
    if (r.Ended()) {
      scans = 0;
      return EndedCode(c);
    }
    if (!r.Wait(deadline) && !r.Ended()) {
      scans = 0;
      return ERROR_TIMEOUT;
    }
  }
}

// As many as come before the deadline.
DWORD ReadSome(TRingReader& r, const TContinuous& c, uint64_t wanted, uint64_t& scans,
               const std::optional<Clock::time_point>& deadline) {
  uint64_t got = 0;
  for (;;) {
    if (const uint64_t t = std::min(r.Available(), wanted - got)) {
      r.Take(t, got);
      got += t;
      if (got == wanted) break;
    }
    if (r.Ended() && r.Available() == 0) break;
    if (!r.Wait(deadline) && r.Available() == 0) break;
  }
  scans = got;
  if (got != 0) return ERROR_SUCCESS;
  return r.Ended() ? EndedCode(c) : ERROR_TIMEOUT;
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
    if (!Allocatable(ringBytes)) return ERROR_OUTOFMEMORY;
    TContSettings s{.BytesPerBuf = bufBytes,
                    .InitialBufs = RingInitialBufs,
                    .Callback = RingAcqCallback,
                    .Context = slot,
                    .Style = d.Caps.bADCDIOStream ? bsDIO : bsADC,
                    .bCounterControl = false,
                    .DivisorA = 0,
                    .DivisorB = 0,
                    .Ring = std::make_shared<TRingAcqData>(ringBytes / 2)};
    return StartContinuous(slot, d, s);
  });
}

uint32_t ADC_ReadData(uint32_t DeviceIndex, uint8_t* pConfigBuf, uint32_t* ScansToRead,
                      double* pData, double Timeout) {
  return RunExport(DeviceIndex, HasContinuous, [&](uint32_t, TDeviceData& d) -> DWORD {
    const TContinuous c = CurrentContinuous(d);
    if (!c.Acq || !c.Ring) return ERROR_NOT_SUPPORTED;
    const uint32_t wanted = LoadFromCaller(ScansToRead);
    if (wanted == 0) return ERROR_SUCCESS;
    if (std::isnan(Timeout)) return ERROR_INVALID_PARAMETER;
    std::vector<uint8_t> block(d.Caps.ConfigBytes);
    win::ReadFromCaller(block.data(), pConfigBuf, block.size(), ERROR_INTERNAL_ERROR);
    std::lock_guard reader(c.Ring->hReadMutex);
    TRingReader r(d, *c.Ring, std::move(block), pData);
    if (Timeout < 0 && uint64_t{wanted} * r.Layout().words > c.Ring->RingWords)
      return ERROR_BAD_LENGTH;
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
