// The simulated Ethernet digital-I/O device: a TCP server on one loopback
// address (127.0.0.N, so parallel tests share the fixed port 51936 plus the
// selector) that speaks the Kelnet protocol byte for byte: frames of a
// length byte and up to 255 bytes, four-letter operation codes, replies
// "W_OK", "R_OK" and "_Err", and the firmware upload.
//
// Where the protocol leaves the firmware's behaviour open, the device does the
// simplest consistent thing:
// - ChIP/ChSN/ChGW/ChNW store the 4-byte values and answer "W_OK".
// - RSta and RSta + frame(0) answer "R_OK" + frame(frame(status 0)): the
//   frame inside a frame that the library unwraps for selector 0; RSta +
//   frame(s) answers "R_OK" + frame(status of s). Status is settable.
// - ChIO stores configuration and mask and answers "W_OK" + the number of
//   configuration bytes; WADO writes the 6 output bytes from the front and
//   answers "W_OK" + the byte count; WPDO takes its content as mask bytes
//   then as many value bytes, applies the values under the mask and answers
//   "W_OK" + the mask length.
// - RADI and RAWL answer "R_OK" + frame(the 6 point bytes): outputs read
//   back as inputs, like a loop-back wiring.
// - Upld … UDat … UFin: one "W_OK" after the closing frame when the count
//   and the check word match, else "_Err" 02 00 00 00. An upload is the
//   connection's own: one cut off by the connection's end is dropped.
// - Any other request: "_Err" 01 00 00 00.
// - A reply that would not fit one frame (a long status): "_Err" 03 00 00 00.
//   The device never sends a broken frame.
// The device has no authentication: that is the peer's fixed protocol.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelsim::net {

inline constexpr uint16_t kBasePort = 51936;
// The most a Flood fault sends: a flood ends by itself.
inline constexpr size_t kFloodLimit = size_t{64} << 20;

// What the device does with one request, taken in order from the script;
// a request with no fault left gets the normal answer.
struct Fault {
  enum class Kind {
    None,          // the normal answer
    NoReply,       // read the request, answer nothing
    Late,          // the normal answer after `delay`
    Dribble,       // the normal answer one byte at a time, `delay` apart
    Err,           // "_Err" + `bytes` (the error number, 0-4 bytes)
    Short,         // a reply frame too short to hold a reply code: 02 "OK"
    Raw,           // exactly `bytes`, which may be any frames or none
    OverLong,      // the normal answer followed by `bytes` (a stray frame), in
                   // one write
    CloseAfter,    // close the connection instead of answering
    Flood,         // the normal answer and `bytes` in one write, then `bytes`
                   // again and again until kFloodLimit bytes are out or the
                   // peer stops taking them
    Held,          // `bytes` and the first `cut` bytes of the normal answer
                   // at once, the rest of it when the test calls Release()
    Deferred,      // `bytes` at once; the request itself is taken (applied
                   // and answered) only when more bytes come on its
                   // connection, before them, or when the test calls
                   // Release(); if the connection ends first, only on
                   // Release(). Unlike the others it goes with the next frame
                   // received, even one that gets no answer of its own.
  };
  Fault(Kind k = Kind::None, std::chrono::milliseconds d = std::chrono::milliseconds(0),
        std::string b = {}, size_t c = 0)
      : kind(k), delay(d), bytes(std::move(b)), cut(c) {}
  Kind kind;
  std::chrono::milliseconds delay;
  std::string bytes;
  size_t cut;
};

struct Options {
  std::string address = "127.0.0.1";
  uint16_t selector = 0;           // port 51936 + (selector & 15)
  bool listen = true;              // false: bound but not listening (connect refused)
  bool closeOnAccept = false;      // close every connection right after accept
};

class Device {
 public:
  explicit Device(Options options);
  ~Device();  // Stop()
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Binds (and listens); false with errno kept when the address is taken.
  bool Start();
  void Stop();
  uint16_t Port() const;
  const std::string& Address() const { return options_.address; }

  void Script(Fault fault);
  // Sends what a Held fault keeps back, or takes a Deferred request; true
  // once that is done (a send may fail, on a connection already closed), and
  // at once when nothing is held.
  bool Release(std::chrono::milliseconds timeout);
  // While paused, the device reads nothing from its connections, so what a
  // client sends piles up in the socket buffers.
  void PauseReading(bool paused);
  // Every frame received, length byte included, in order of arrival.
  std::vector<std::string> Log() const;
  // Waits until at least n frames were received or the deadline passes.
  bool WaitForFrames(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until `connections` connections have ended (closed by either side).
  bool WaitForClosed(size_t connections, std::chrono::milliseconds timeout) const;
  size_t Accepted() const;

  // Device state.
  void SetStatus(uint8_t selector, std::string bytes);
  void SetPoints(const std::string& six);
  std::string Points() const;
  std::string Config() const;
  uint32_t Address4(int which) const;  // 0 IP, 1 mask, 2 gateway (network order bytes as LE word)
  std::vector<std::string> UploadedRecords() const;

 private:
  // An upload in progress on one connection.
  struct Upload {
    bool active = false;
    uint32_t count = 0;
    uint16_t check = 0;
    std::vector<std::string> records;
  };
  void AcceptLoop();
  void Serve(int fd, std::atomic<bool>& done);
  // The normal answer to one request frame's content; empty when the
  // request is part of an upload that is not finished.
  std::string Answer(const std::string& content, Upload& upload);
  std::string AnswerUpload(const std::string& op, const std::string& args, Upload& upload);
  // False once the device stops.
  bool WaitForRelease();
  // A hold (Held, Deferred) has ended, by Release() when `released`.
  void HoldEnded(bool released);
  // The Deferred fault when it is the script's next, counted as a hold.
  Fault TakeDeferred();
  // Holds a Deferred request: false once its connection has ended.
  bool AwaitTurn(int fd, std::string& in, std::vector<char>& buf);
  bool SleepUnlessStopped(std::chrono::milliseconds d);
  // False once the device stops.
  bool WaitUnlessPaused();
  void SendReply(int fd, const std::string& reply, const Fault& fault);

  Options options_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::thread acceptThread_;

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool paused_ = false;
  std::deque<Fault> script_;
  std::vector<std::string> log_;
  struct ConnThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked();
  std::vector<ConnThread> connThreads_;
  std::vector<int> connFds_;
  size_t accepted_ = 0, closed_ = 0;

  std::map<uint8_t, std::string> status_;
  std::string points_ = std::string(6, '\0');
  std::string config_, configMask_;
  uint32_t net_[3] = {0, 0, 0};
  std::vector<std::string> uploaded_;
  // Release() calls asked for and holds they ended since; holds not yet
  // ended, from the moment their fault was taken.
  size_t releases_ = 0, released_ = 0, holding_ = 0;
};

}  // namespace kelsim::net
