// Test support shared by every suite:
//   - CyHeader: the 38-byte CyUSB transfer header a request carries;
//   - WaitFor (wait_for.h): a wait on a condition with a deadline;
//   - Conversation: a board scripted as a request/answer table, in the manner
//     of scripted USB conversations: each step is the request the library
//     must send next and the board's answer (data, or a stall);
//   - TempFolder (temp_folder.h): a folder of the test's own for the files it
//     hands over;
//   - GuardedPages: caller memory that ends where a buffer runs past it;
//   - ProcSelfCount, ThreadsSoFar: the process's threads or mappings, to
//     show that none are left behind;
//   - FaultOn: a one-shot fault on a board's next request of a kind;
//   - Requests, Controls, ControlSetups: what a board's request log holds of
//     a kind, its control requests and their setup packets; In, Out: the
//     setup packet of a vendor request, and a SetupPacket printed in
//     failures as Conversation::Describe writes it.
#pragma once
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelsim/usb.h"
#include "temp_folder.h"
#include "wait_for.h"
#include "win/cyusb.h"

namespace kelsim::testing {

using namespace std::chrono_literals;

using kel_test::TempFolder;

// Two pages: the first readable and writable as given, the second not
// accessible at all, so a buffer can run off the end of its memory.
class GuardedPages {
 public:
  explicit GuardedPages(int firstPageProt) {
    page_ = size_t(sysconf(_SC_PAGESIZE));
    mem_ = static_cast<uint8_t*>(
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::memset(mem_, 0x5A, page_);
    mprotect(mem_, page_, firstPageProt);
    mprotect(mem_ + page_, page_, PROT_NONE);
  }
  ~GuardedPages() { munmap(mem_, 2 * page_); }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;
  // The last `n` bytes before the inaccessible page.
  uint8_t* Tail(size_t n) const { return mem_ + page_ - n; }

 private:
  size_t page_ = 0;
  uint8_t* mem_ = nullptr;
};

// The entries of a /proc/self folder ("task": the threads of the process)
// or the lines of a /proc/self file ("maps": its memory mappings).
inline size_t ProcSelfCount(const std::string& name) {
  const std::filesystem::path path = "/proc/self/" + name;
  if (std::filesystem::is_directory(path))
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(path), {}));
  std::ifstream f(path);
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(f), {}, '\n'));
}

// The process's threads, counted once a thread has started and ended: a
// runtime that starts a thread of its own with the process's first one (the
// thread sanitizer does) is then counted already.
inline size_t ThreadsSoFar() {
  std::thread([] {}).join();
  return ProcSelfCount("task");
}

// A one-shot fault on the next request of `kind` (with bRequest or endpoint
// `code` when given).
inline Fault FaultOn(RequestKind kind, Fault::Action action, uint32_t error = ERROR_GEN_FAILURE,
                     uint32_t bytes = 0, std::optional<uint8_t> code = std::nullopt) {
  Fault f;
  f.kind = kind;
  f.code = code;
  f.action = action;
  f.error = error;
  f.bytes = bytes;
  return f;
}

// A board's request log, oldest first: the entries of one kind; the control
// requests (with `bRequest`, only those of it); their setup packets.
inline std::vector<LogEntry> Requests(const std::shared_ptr<UsbBoard>& board, RequestKind kind) {
  std::vector<LogEntry> out;
  for (const auto& e : board->Log())
    if (e.kind == kind) out.push_back(e);
  return out;
}
inline std::vector<LogEntry> Controls(const std::shared_ptr<UsbBoard>& board,
                                      std::optional<uint8_t> bRequest = std::nullopt) {
  std::vector<LogEntry> out;
  for (const auto& e : board->Log())
    if ((e.kind == RequestKind::ControlIn || e.kind == RequestKind::ControlOut) &&
        (!bRequest || e.setup.bRequest == *bRequest))
      out.push_back(e);
  return out;
}
inline std::vector<SetupPacket> ControlSetups(const std::shared_ptr<UsbBoard>& board) {
  std::vector<SetupPacket> out;
  for (const auto& e : Controls(board)) out.push_back(e.setup);
  return out;
}

// Vendor requests' setup packets, IN and OUT.
inline SetupPacket In(uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  return {0xC0, request, value, index, length};
}
inline SetupPacket Out(uint8_t request, uint16_t value, uint16_t index, uint16_t length = 0) {
  return {0x40, request, value, index, length};
}

// The header as the libraries send it, little-endian: setup fields,
// time-out, endpoint, buffer offset and length.
inline std::vector<uint8_t> CyHeader(uint8_t requestType, uint8_t request, uint16_t value,
                                     uint16_t index, uint16_t length, uint8_t endpoint,
                                     uint32_t bufferOffset, uint32_t bufferLength,
                                     uint32_t timeout = 42) {
  std::vector<uint8_t> h(sizeof(CyUSBTransferHeader), 0);
  auto put = [&](size_t at, uint32_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, requestType, 1);
  put(1, request, 1);
  put(2, value, 2);
  put(4, index, 2);
  put(6, length, 2);
  put(8, timeout, 4);
  put(13, endpoint, 1);
  put(30, bufferOffset, 4);
  put(34, bufferLength, 4);
  return h;
}

// The header of an endpoint-0 request: data stage right after it.
inline std::vector<uint8_t> CyControlHeader(uint8_t requestType, uint8_t request, uint16_t value,
                                            uint16_t index, uint16_t length) {
  return CyHeader(requestType, request, value, index, length, 0, 38, length);
}

using kel_test::WaitFor;

// One step of a conversation: the request expected next (bmRequestType,
// bRequest, wValue, wIndex, wLength and, for OUT, the data stage), and the
// board's answer.
struct Step {
  SetupPacket request;
  std::vector<uint8_t> out{};
  Reply answer{};
};

inline Step Expect(SetupPacket request, Reply answer = {}) { return {request, {}, std::move(answer)}; }
inline Step ExpectOut(SetupPacket request, std::vector<uint8_t> data, Reply answer = {}) {
  return {request, std::move(data), std::move(answer)};
}

// The board answers the control requests the steps name (by bRequest and
// direction) from the script, in order. A request that is not the next step
// is answered with a stall and recorded; Finish() reports those, any step
// not reached and any other control request the board saw meanwhile as test
// failures.
class Conversation {
 public:
  Conversation(std::shared_ptr<UsbBoard> board, std::vector<Step> steps)
      : board_(std::move(board)),
        start_(board_->Log().size()),
        state_(std::make_shared<State>(std::move(steps))) {
    for (const Step& s : state_->steps)
      board_->OnControl(s.request.bRequest, DirectionOf(s.request),
                        [state = state_](const SetupPacket& setup, std::span<const uint8_t> data) {
                          return state->Answer(setup, data);
                        });
  }

  // Every step taken, in order, and nothing else asked.
  void Finish() const {
    std::lock_guard guard(state_->lock);
    for (const std::string& m : state_->mismatches) ADD_FAILURE() << m;
    if (state_->next < state_->steps.size())
      ADD_FAILURE() << "the conversation stopped before step " << state_->next << " ("
                    << Describe(state_->steps[state_->next].request) << ")";
    const auto log = board_->Log();
    for (size_t i = start_; i < log.size(); ++i) {
      const LogEntry& e = log[i];
      const bool control = e.kind == RequestKind::ControlIn || e.kind == RequestKind::ControlOut;
      if (control && !state_->Scripted(e.setup))
        ADD_FAILURE() << "a request outside the script: " << Describe(e.setup);
    }
  }

  static std::string Describe(const SetupPacket& s) {
    std::ostringstream out;
    out << std::hex << "0x" << int{s.bmRequestType} << " 0x" << int{s.bRequest} << " wValue 0x"
        << s.wValue << " wIndex 0x" << s.wIndex << std::dec << " wLength " << s.wLength;
    return out.str();
  }

 private:
  static Direction DirectionOf(const SetupPacket& s) {
    return (s.bmRequestType & 0x80) ? Direction::In : Direction::Out;
  }

  struct State {
    explicit State(std::vector<Step> s) : steps(std::move(s)) {}
    Reply Answer(const SetupPacket& setup, std::span<const uint8_t> data) {
      std::lock_guard guard(lock);
      if (next >= steps.size()) {
        mismatches.push_back("a request after the last step: " + Describe(setup));
        return Reply::Stall();
      }
      const Step& step = steps[next];
      const bool out = DirectionOf(setup) == Direction::Out;
      if (!(setup == step.request)) {
        mismatches.push_back("step " + std::to_string(next) + " expected " +
                             Describe(step.request) + ", got " + Describe(setup));
        return Reply::Stall();
      }
      if (out && !std::ranges::equal(data, step.out)) {
        mismatches.push_back("step " + std::to_string(next) + " (" + Describe(setup) +
                             ") sent other data than expected");
        return Reply::Stall();
      }
      ++next;
      return step.answer;
    }
    bool Scripted(const SetupPacket& setup) const {
      return std::ranges::any_of(steps, [&](const Step& s) {
        return s.request.bRequest == setup.bRequest && DirectionOf(s.request) == DirectionOf(setup);
      });
    }
    std::mutex lock;
    std::vector<Step> steps;
    size_t next = 0;
    std::vector<std::string> mismatches;
  };

  std::shared_ptr<UsbBoard> board_;
  size_t start_;
  std::shared_ptr<State> state_;
};

}  // namespace kelsim::testing

namespace kelsim {
inline void PrintTo(const SetupPacket& s, std::ostream* os) {
  *os << testing::Conversation::Describe(s);
}
}  // namespace kelsim
