// The state of a stream whose frames run on callers' threads (stream_gate.h).
#include "stream_gate.h"

namespace kelbus {

uint64_t TStreamGate::BeginOpen() {
  std::lock_guard lock(lock_);
  // Refuses while opening, open or closing. The 0 it returns cannot be a stream number, because
  // numbering starts at 1.
  if (state_ != TState::Closed) return 0;
  state_ = TState::Opening;
  return ++stream_;
}

void TStreamGate::EndOpen(bool opened) {
  std::lock_guard lock(lock_);
  state_ = opened ? TState::Open : TState::Closed;
}

uint64_t TStreamGate::OpenStream() const {
  std::lock_guard lock(lock_);
  return state_ == TState::Open ? stream_ : 0;
}

TStreamGate::TFrame::TFrame(TStreamGate& gate, uint64_t stream)
    : gate_(gate), admitted_(gate.Enter(stream)) {}

TStreamGate::TFrame::~TFrame() {
  if (admitted_) gate_.Leave();
}

bool TStreamGate::Enter(uint64_t stream) {
  std::lock_guard lock(lock_);
  // Stream 0 matches whichever stream is open.
  if (state_ != TState::Open || (stream != 0 && stream != stream_)) return false;
  ++frames_;
  return true;
}

void TStreamGate::Leave() {
  std::lock_guard lock(lock_);
  // The last frame to leave wakes a Close waiting on left_.
  if (--frames_ == 0) left_.notify_all();
}

bool TStreamGate::Close(const std::function<void()>& end, uint64_t stream) {
  std::unique_lock lock(lock_);
  if (state_ != TState::Open || (stream != 0 && stream != stream_)) return false;
  // From here Enter refuses new frames and Live reports false, so admitted frames stop before
  // their next transfer.
  state_ = TState::Closing;
  while (frames_ > 0) {
    // end() runs unlocked, so the frames it ends can take lock_ in Leave. The bounded wait repeats
    // end() every EndAgain for a transfer that began after the previous end().
    lock.unlock();
    end();
    lock.lock();
    left_.wait_for(lock, EndAgain, [this] { return frames_ == 0; });
  }
  state_ = TState::Closed;
  return true;
}

}  // namespace kelbus
