// The state of a stream whose frames run on callers' threads: the clocked
// digital stream (dio.cpp) and the slow-wave output (dac_stream.cpp). It is
// read and changed in one place, so that:
//   - an open takes the stream in one step: a second open, also one that
//     comes while the stream closes, is refused;
//   - a frame is admitted only while its stream is open, and counted until
//     it leaves; before each transfer it asks whether the stream is still
//     open;
//   - a close ends the transfers of the frames in progress and returns once
//     they have left, so nothing of them reaches a stream opened after it.
// Each open gives the stream a new number, so a caller that keeps a stream
// (the analog output through the digital stream) reaches that one only.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kelbus {

class TStreamGate {
 public:
  // An open in progress: closed -> opening at its start; opening -> open at
  // Opened(), or back to closed on any other way out.
  class TOpening {
   public:
    explicit TOpening(TStreamGate& gate) : gate_(gate), stream_(gate.BeginOpen()) {}
    ~TOpening() {
      if (stream_ != 0 && !opened_) gate_.EndOpen(false);
    }
    TOpening(const TOpening&) = delete;
    TOpening& operator=(const TOpening&) = delete;
    // The new stream's number; 0 when the stream was not closed: the open
    // is refused.
    uint64_t Stream() const { return stream_; }
    void Opened() {
      opened_ = true;
      gate_.EndOpen(true);
    }

   private:
    TStreamGate& gate_;
    const uint64_t stream_;
    bool opened_ = false;
  };

  // The number of the open stream; 0 when it is not open.
  uint64_t OpenStream() const;

  // A frame of stream `stream` (0: whichever is open), counted while it
  // lives.
  class TFrame {
   public:
    explicit TFrame(TStreamGate& gate, uint64_t stream = 0);
    ~TFrame();
    TFrame(const TFrame&) = delete;
    TFrame& operator=(const TFrame&) = delete;
    // False when the stream was not open: the frame must not begin.
    explicit operator bool() const { return admitted_; }
    // The stream is still open: the frame may make its next transfer.
    bool Live() const { return gate_.OpenStream() != 0; }

   private:
    TStreamGate& gate_;
    const bool admitted_;
  };

  // Open -> closing -> closed, for stream `stream` (0: whichever is open):
  // calls end(), which ends the transfers in progress, until no frame is
  // left (a transfer that began just after an end is not ended by it).
  // False when that stream is not open.
  bool Close(const std::function<void()>& end, uint64_t stream = 0);

 private:
  enum class TState { Closed, Opening, Open, Closing };
  // Closed -> opening: the stream's number, or 0 when it is not closed.
  uint64_t BeginOpen();
  void EndOpen(bool opened);
  bool Enter(uint64_t stream);
  void Leave();

  // How soon a close ends the transfers again while frames are left.
  static constexpr auto EndAgain = std::chrono::milliseconds(10);

  mutable std::mutex lock_;
  std::condition_variable left_;
  TState state_ = TState::Closed;
  uint64_t stream_ = 0;  // the number of the latest open
  uint32_t frames_ = 0;
};

}  // namespace kelbus
