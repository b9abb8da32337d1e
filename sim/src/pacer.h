// Real time for the boards that keep it (BoardConfig::pacing):
//   Pacer       the ticks of a board's clock since a start, counted at the
//               rate in force at each look, fractions carried, so a rate
//               that changes while the board runs (counters reloaded, a new
//               clock block) is followed from that look on
//   OutputFifo  a bounded FIFO of 16-bit words that a board plays one a
//               tick of its clock: what a paced bulk OUT endpoint takes, and
//               the most recent of what has reached the board's output
// Neither locks: the model that owns one calls it under its own lock.
#pragma once
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "kelsim/usb.h"

namespace kelsim {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  // The longest a wait for ticks goes without looking again: the rate may
  // change meanwhile, or a clock that stands may start.
  static constexpr auto Recheck = std::chrono::milliseconds(10);

  // Counts from 0, from now.
  void Start() {
    ticks_ = 0;
    ticked_ = Clock::now();
  }

  // Adds the ticks of a clock of `hz` (0: standing) since the last look.
  void Advance(double hz) {
    const auto now = Clock::now();
    ticks_ += std::chrono::duration<double>(now - ticked_).count() * hz;
    ticked_ = now;
  }

  // A count past 2^64 (a fast clock's scans, after months) stays at the top.
  uint64_t Ticks() const {
    return ticks_ < 0x1p64 ? static_cast<uint64_t>(ticks_)
                           : std::numeric_limits<uint64_t>::max();
  }

  // When `more` ticks of a clock of `hz` will have come, or Recheck from
  // now if that is sooner. Compared in seconds first: a slow clock's wait
  // may lie past what Clock::duration holds.
  static Clock::time_point Due(uint64_t more, double hz) {
    const auto now = Clock::now();
    const std::chrono::duration<double> wait(hz > 0 ? double(more) / hz : HUGE_VAL);
    if (!(wait < Recheck)) return now + Recheck;
    return now + std::chrono::duration_cast<Clock::duration>(wait);
  }

 private:
  double ticks_ = 0;
  Clock::time_point ticked_ = Clock::now();
};

// Without pacing everything written plays at once, so a write never waits.
// A tick that finds no whole word queued passes unplayed (an underrun).
class OutputFifo {
 public:
  OutputFifo(bool timed, size_t capacityBytes) : timed_(timed), capacity_(capacityBytes) {}

  // Plays what the ticks since the last look reach (`hz` 0: standing).
  void Advance(double hz) {
    if (!timed_) return;
    pacer_.Advance(hz);
    const uint64_t ticks = pacer_.Ticks() - counted_;
    counted_ += ticks;
    const size_t bytes = 2 * std::min<uint64_t>(ticks, queued_.size() / 2);
    played_.insert(played_.end(), queued_.begin(), queued_.begin() + std::ptrdiff_t(bytes));
    queued_.erase(queued_.begin(), queued_.begin() + std::ptrdiff_t(bytes));
    KeepRecent();
  }

  // Takes what fits of `data` (the caller advanced first). A write that
  // filled the FIFO is offered the rest once a quarter of the FIFO, or all
  // the rest, has played: offered it at once, or woken for each word, its
  // writer would cost a turn a word.
  OutTake Take(std::span<const uint8_t> data, double hz) {
    if (!timed_) {
      played_.insert(played_.end(), data.begin(), data.end());
      KeepRecent();
      return {data.size()};
    }
    const size_t n = std::min(data.size(), capacity_ - queued_.size());
    queued_.insert(queued_.end(), data.begin(), data.begin() + std::ptrdiff_t(n));
    if (n == data.size()) return {n};
    const size_t wanted = std::min(data.size() - n, capacity_ / 4);
    return {n, 0, Pacer::Due((wanted + 1) / 2, hz)};
  }

  // The bytes played since the last call.
  std::vector<uint8_t> TakePlayed() { return std::exchange(played_, {}); }

  // Empties the FIFO (the caller advanced first).
  void Clear() { queued_.clear(); }

 private:
  // What has played and no test has taken yet is bounded, so a program that
  // streams for hours holds bounded memory: the oldest bytes go once twice
  // the limit has gathered, an even count, so the words the rest pair into
  // stay whole.
  void KeepRecent() {
    constexpr size_t limit = UsbBoard::PlayedLimit;
    if (played_.size() <= 2 * limit) return;
    const size_t drop = (played_.size() - limit) & ~size_t{1};
    played_.erase(played_.begin(), played_.begin() + std::ptrdiff_t(drop));
  }

  const bool timed_;
  const size_t capacity_;
  Pacer pacer_;
  uint64_t counted_ = 0;  // ticks that have played a word or passed unplayed
  std::deque<uint8_t> queued_;
  std::vector<uint8_t> played_;
};

}  // namespace kelsim
