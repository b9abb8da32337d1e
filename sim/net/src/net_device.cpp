/*
 * Runs the Kelnet device as threads around one mutex and one condition variable. Start binds the
 * socket and starts AcceptLoop, which polls the listening socket and a wake pipe and starts one
 * Serve thread per connection. Serve cuts the bytes it receives into length-prefixed frames, logs
 * each, gets the normal answer from Answer (and AnswerUpload during an upload), takes the script's
 * next fault and hands the framed reply to SendReply. The script, the log, the device values and
 * the connection and hold counters all sit under lock_, and changed_ wakes every waiter at once:
 * pause, release, stop, frame and close waits. Stop sets stopping_, shuts the connection sockets,
 * writes to the wake pipe and joins every thread.
 */
#include "kelsim/net_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelsim::net {

namespace {

// The length is given explicitly because the content holds NUL bytes, which would end a C string
// right after the 0x03.
const std::string kErrLength("_Err\x03\0\0\0", 8);

// One frame: a length byte and the content. A content that does not fit is
// answered with the length error instead of being cut.
std::string Frame(const std::string& content) {
  // The recursion ends at once because kErrLength is 8 bytes: a 300-byte content goes out as 08
  // followed by the error content.
  if (content.size() > 255) return Frame(kErrLength);
  return std::string(1, static_cast<char>(content.size())) + content;
}

// Loops until all n bytes are out and returns false on an error or a zero-byte send; MSG_NOSIGNAL
// turns a send to a closed peer into an EPIPE error instead of a SIGPIPE.
bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Little-endian value of `bytes` bytes from `at`; the caller checks that they lie inside s.
// Example: "\x01\x02" read as 2 bytes gives 0x0201.
uint32_t Le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + static_cast<size_t>(i)])) << (8 * i);
  }
  return v;
}

const std::string kErrUnknown("_Err\x01\0\0\0", 8);
const std::string kErrUpload("_Err\x02\0\0\0", 8);
}  // namespace

Device::Device(Options options) : options_(std::move(options)) {}

Device::~Device() { Stop(); }

// Only the selector's low four bits count: selector 17 gives port 51937.
uint16_t Device::Port() const { return static_cast<uint16_t>(kBasePort + (options_.selector & 0x0F)); }

bool Device::Start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(Port());
  addr.sin_addr.s_addr = inet_addr(options_.address.c_str());
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved across close, because main prints strerror(errno) after a failed Start.
    int e = errno;
    ::close(listenFd_);
    listenFd_ = -1;
    errno = e;
    return false;
  }
  // Without listen there is neither an accept thread nor a wake pipe, so Stop only closes the
  // listening socket.
  if (!options_.listen) return true;  // bound, so connects are refused
  // The pipe exists only so that Stop can wake AcceptLoop's blocking poll.
  if (::listen(listenFd_, 16) != 0 || ::pipe2(wakeFd_, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(listenFd_);
    listenFd_ = -1;
    errno = e;
    return false;
  }
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Device::Stop() {
  {
    std::lock_guard lock(lock_);
    // A second call, such as the destructor's after an explicit Stop, returns at once.
    if (stopping_) return;
    stopping_ = true;
    // Connection fds are closed only by their own thread, under this lock,
    // so none of these can be a reused number.
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes the threads blocked in WaitUnlessPaused, WaitForRelease and SleepUnlessStopped so they
  // see stopping_.
  changed_.notify_all();
  if (wakeFd_[1] >= 0) {
    char c = 0;
    // The byte makes the pipe's read end readable, which ends AcceptLoop.
    [[maybe_unused]] ssize_t n = ::write(wakeFd_[1], &c, 1);
  }
  // The accept thread is joined first, so no thread is added to connThreads_ while the loop below
  // walks it.
  if (acceptThread_.joinable()) acceptThread_.join();
  for (ConnThread& t : connThreads_) {
    if (t.thread.joinable()) t.thread.join();
  }
  connThreads_.clear();
  // The pipe is closed only once the accept thread is gone, so its poll never sees a closed or
  // reused descriptor.
  for (int& fd : wakeFd_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void Device::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // A poll error or a byte on the wake pipe ends the loop.
    if (rc < 0 || fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(lock_);
    ++accepted_;
    // Connections closed right away count as both accepted and closed, so WaitForClosed sees them;
    // one accepted during Stop is closed here rather than served.
    if (options_.closeOnAccept || stopping_) {
      ::close(fd);
      ++closed_;
      changed_.notify_all();
      continue;
    }
    // Reaping at each accept keeps connThreads_ close to the number of live connections.
    ReapLocked();
    connFds_.push_back(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    connThreads_.push_back({std::thread([this, fd, done] { Serve(fd, *done); }), done});
  }
}

bool Device::WaitUnlessPaused() {
  std::unique_lock lock(lock_);
  // A paused connection thread blocks here, before its recv, so what the client sends stays in the
  // socket buffer.
  changed_.wait(lock, [this] { return !paused_ || stopping_; });
  return !stopping_;
}

void Device::PauseReading(bool paused) {
  {
    std::lock_guard lock(lock_);
    paused_ = paused;
  }
  changed_.notify_all();
}

bool Device::WaitForRelease() {
  std::unique_lock lock(lock_);
  // releases_ counts Release calls and released_ the holds they ended. Example: one Release with
  // two holds makes 1 > 0, the first hold proceeds and raises released_ to 1, and the second keeps
  // waiting.
  changed_.wait(lock, [this] { return releases_ > released_ || stopping_; });
  return !stopping_;
}

void Device::HoldEnded(bool released) {
  std::lock_guard lock(lock_);
  --holding_;
  if (released) ++released_;
  changed_.notify_all();
}

bool Device::Release(std::chrono::milliseconds timeout) {
  std::unique_lock lock(lock_);
  // With nothing held no release is counted, so this call cannot let a later hold through.
  if (holding_ == 0) return true;
  const size_t wanted = ++releases_;
  changed_.notify_all();
  // On a timeout the release stays counted, so a hold taken later proceeds at once.
  return changed_.wait_for(lock, timeout, [&] { return released_ >= wanted; });
}

bool Device::SleepUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock lock(lock_);
  // wait_for returns true when stopping_ is set; negated, true means the whole delay passed.
  return !changed_.wait_for(lock, d, [this] { return stopping_; });
}

void Device::SendReply(int fd, const std::string& reply, const Fault& fault) {
  using K = Fault::Kind;
  switch (fault.kind) {
    case K::NoReply:
      return;
    case K::Late:
      // If the device stops during the delay, nothing is sent.
      if (SleepUnlessStopped(fault.delay)) SendAll(fd, reply.data(), reply.size());
      return;
    case K::Dribble:
      for (char c : reply) {
        // The sleep follows every byte, the last included; a failed send or a stop ends it.
        if (!SendAll(fd, &c, 1) || !SleepUnlessStopped(fault.delay)) return;
      }
      return;
    case K::Err: {
      // The normal reply is dropped; error bytes too long for a frame come out as the length
      // error.
      std::string r = Frame("_Err" + fault.bytes);
      SendAll(fd, r.data(), r.size());
      return;
    }
    case K::Short:
      SendAll(fd, "\x02OK", 3);
      return;
    case K::Raw:
      SendAll(fd, fault.bytes.data(), fault.bytes.size());
      return;
    case K::OverLong: {
      std::string r = reply + fault.bytes;
      SendAll(fd, r.data(), r.size());
      return;
    }
    case K::Held: {
      // cut is clamped to the reply, so a cut of 0 sends only the fault's bytes first.
      const size_t cut = std::min(fault.cut, reply.size());
      const std::string now = fault.bytes + reply.substr(0, cut);
      SendAll(fd, now.data(), now.size());
      const bool released = WaitForRelease();
      // On a stop the rest is never sent, but HoldEnded still lowers holding_.
      if (released) SendAll(fd, reply.data() + cut, reply.size() - cut);
      HoldEnded(released);
      return;
    }
    case K::Flood: {
      const std::string start = reply + fault.bytes;
      if (!SendAll(fd, start.data(), start.size()) || fault.bytes.empty()) return;
      // sent starts at one copy, the one in the first write. Example: 1 MiB of bytes makes 64
      // writes in all, unless a send fails first.
      for (size_t sent = fault.bytes.size(); sent < kFloodLimit; sent += fault.bytes.size()) {
        if (!SendAll(fd, fault.bytes.data(), fault.bytes.size())) return;
      }
      return;
    }
    // None, Deferred and CloseAfter faults come here; CloseAfter never reaches SendReply from
    // Serve.
    default:
      SendAll(fd, reply.data(), reply.size());
      return;
  }
}

// Joins the connection threads that have ended, so a long-running device
// does not keep their stacks.
void Device::ReapLocked() {
  // done is set under lock_ as Serve's last step, so a thread seen done here has left the lock and
  // only returns: join does not wait on lock_.
  std::erase_if(connThreads_, [](ConnThread& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
}

void Device::Serve(int fd, std::atomic<bool>& done) {
  Upload upload;
  std::string in;
  // AwaitTurn reads into this same buffer.
  std::vector<char> buf(65536);
  bool open = true;
  while (open && WaitUnlessPaused()) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf.data(), static_cast<size_t>(n));
    // Every whole frame received so far, from `at` on.
    auto whole = [&](size_t at) { return 1 + static_cast<size_t>(static_cast<uint8_t>(in[at])); };
    size_t at = 0;
    // A frame is whole once its length byte and that many content bytes are in. Example: 03 'a'
    // 'b' needs 4 bytes, has 3, and waits for the next recv.
    while (open && at < in.size() && in.size() - at >= whole(at)) {
      const size_t length = whole(at);
      std::string frame = in.substr(at, length);
      at += length;
      // Checked before the frame is logged or answered, so a Deferred fault holds any next frame,
      // an upload record included.
      if (const Fault deferred = TakeDeferred(); deferred.kind == Fault::Kind::Deferred) {
        SendAll(fd, deferred.bytes.data(), deferred.bytes.size());
        // AwaitTurn may append more bytes to `in`; they lie after `at`, so this loop goes on to
        // them.
        open = AwaitTurn(fd, in, buf);
      }
      std::string reply;
      Fault fault;
      {
        std::lock_guard lock(lock_);
        log_.push_back(frame);
        reply = Answer(frame.substr(1), upload);
        // Only frames with an answer consume a fault; an upload's intermediate frames leave the
        // script as it is.
        if (!reply.empty() && !script_.empty()) {
          fault = script_.front();
          script_.pop_front();
          if (fault.kind == Fault::Kind::Held) ++holding_;
        }
      }
      if (reply.empty()) continue;
      // Whoever waits for the frames hears of them before the answer goes
      // out (or is held back); frames without an answer, as an upload's
      // records, are told once per read.
      changed_.notify_all();
      // Leaving the loop sends nothing; the closing code below shuts and closes the socket.
      if (fault.kind == Fault::Kind::CloseAfter) {
        open = false;
      } else {
        SendReply(fd, Frame(reply), fault);
      }
    }
    // Whole frames are dropped; a partial frame stays at the front for the next read.
    in.erase(0, at);
    changed_.notify_all();
  }
  std::lock_guard lock(lock_);
  std::erase(connFds_, fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // closed_ is what WaitForClosed counts.
  ++closed_;
  done = true;
  changed_.notify_all();
}

Fault Device::TakeDeferred() {
  std::lock_guard lock(lock_);
  // A None fault comes back unless Deferred is the very next fault, so one queued behind others
  // waits its turn.
  if (script_.empty() || script_.front().kind != Fault::Kind::Deferred) return {};
  Fault fault = std::move(script_.front());
  script_.pop_front();
  ++holding_;
  return fault;
}

bool Device::AwaitTurn(int fd, std::string& in, std::vector<char>& buf) {
  auto asked = [this] {
    std::lock_guard lock(lock_);
    return stopping_ || releases_ > released_;
  };
  while (!asked()) {
    // Short polls, so that a Release() that comes meanwhile is seen.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // When the connection ends, the thread waits for a Release or a stop; Serve then still applies
    // the request, and its reply goes to a closed socket.
    if (n <= 0) {
      HoldEnded(WaitForRelease());
      return false;
    }
    in.append(buf.data(), static_cast<size_t>(n));
    // More bytes end the hold without counting a release.
    HoldEnded(false);
    return true;
  }
  const bool released = WaitForRelease();  // at once: asked
  HoldEnded(released);
  return released;
}

std::string Device::AnswerUpload(const std::string& op, const std::string& args,
                                 Upload& upload) {
  if (!upload.active) {
    // Reached only by an Upld frame, whose arguments must be the record count (4 bytes) and the
    // check word (2 bytes).
    if (args.size() != 6) return kErrLength;
    upload.active = true;
    upload.count = Le(args, 0, 4);
    upload.check = static_cast<uint16_t>(Le(args, 4, 2));
    upload.records.clear();
    return {};
  }
  if (op == "UDat") {
    upload.records.push_back(args);
    return {};
  }
  // Any frame other than UDat ends the upload, whether or not it then passes.
  upload.active = false;
  if (op != "UFin") return kErrUpload;
  // The check word plus every record byte must sum to 0 modulo 65536. Example: records summing to
  // 0x0102 need check 0xFEFE.
  uint16_t sum = upload.check;
  for (const std::string& r : upload.records) {
    for (char c : r) sum = static_cast<uint16_t>(sum + static_cast<uint8_t>(c));
  }
  // count is compared with the number of records, not bytes.
  if (sum != 0 || upload.records.size() != upload.count) return kErrUpload;
  // Only an upload that passes replaces the stored records.
  uploaded_ = upload.records;
  return "W_OK";
}

std::string Device::Answer(const std::string& content, Upload& upload) {
  // A content shorter than four bytes gives an op that matches nothing, answered with kErrUnknown.
  const std::string op = content.substr(0, 4);
  const std::string args = content.size() > 4 ? content.substr(4) : std::string();
  // While an upload is active, every frame goes to AnswerUpload, so any other operation ends it
  // with the upload error.
  if (upload.active || op == "Upld") return AnswerUpload(op, args, upload);
  const int which = op == "ChIP" ? 0 : op == "ChSN" ? 1 : op == "ChGW" ? 2 : -1;
  if (which >= 0) {
    if (args.size() != 4) return kErrLength;
    // Bytes a b c d are stored as the word d<<24 | c<<16 | b<<8 | a.
    net_[which] = Le(args, 0, 4);
    return "W_OK";
  }
  if (op == "ChNW") {
    if (args.size() != 12) return kErrLength;
    for (int i = 0; i < 3; ++i) net_[i] = Le(args, static_cast<size_t>(4 * i), 4);
    return "W_OK";
  }
  // The arguments that are frames: take the first (and second) inner frame.
  auto inner = [&](size_t at, std::string& out) {
    if (at >= args.size()) return false;
    size_t len = static_cast<uint8_t>(args[at]);
    if (at + 1 + len > args.size()) return false;
    out = args.substr(at + 1, len);
    return true;
  };
  if (op == "RSta") {
    uint8_t selector = 0;
    std::string sel;
    if (!args.empty()) {
      if (!inner(0, sel) || sel.size() != 1) return kErrLength;
      selector = static_cast<uint8_t>(sel[0]);
    }
    auto it = status_.find(selector);
    const std::string status = it == status_.end() ? std::string() : it->second;
    // Selector 0 holds a frame inside the payload frame: one length byte more.
    const size_t depth = selector == 0 ? 2 : 1;
    // 4 bytes of "R_OK" plus one or two length bytes. Example: selector 0 with 250 status bytes
    // needs 256, so the length error comes back.
    if (4 + depth + status.size() > 255) return kErrLength;
    std::string payload = Frame(status);
    return "R_OK" + (selector == 0 ? Frame(payload) : payload);
  }
  if (op == "ChIO") {
    std::string cfg, mask;
    // The mask frame starts right after the configuration frame, at 1 + its size; bytes after it
    // are ignored.
    if (!inner(0, cfg) || !inner(1 + cfg.size(), mask)) return kErrLength;
    config_ = cfg;
    configMask_ = mask;
    return "W_OK" + std::string(1, static_cast<char>(cfg.size()));
  }
  if (op == "WADO") {
    std::string data;
    if (!inner(0, data)) return kErrLength;
    // Only the first six bytes are stored, but the reply counts every byte the frame held.
    for (size_t i = 0; i < data.size() && i < points_.size(); ++i) points_[i] = data[i];
    return "W_OK" + std::string(1, static_cast<char>(data.size()));
  }
  if (op == "WPDO") {
    std::string both;
    if (!inner(0, both) || both.empty() || both.size() % 2 != 0) return kErrLength;
    const size_t half = both.size() / 2;
    for (size_t i = 0; i < half && i < points_.size(); ++i) {
      auto m = static_cast<uint8_t>(both[i]), v = static_cast<uint8_t>(both[half + i]);
      auto p = static_cast<uint8_t>(points_[i]);
      // Example: point 0xF0, mask 0x0F and value 0x05 give 0xF5.
      points_[i] = static_cast<char>((p & ~m) | (v & m));
    }
    return "W_OK" + std::string(1, static_cast<char>(half));
  }
  if (op == "RADI") return "R_OK" + Frame(points_);
  if (op == "RAWL") {
    std::string latch;
    // The one-byte latch argument must be there but does not change the reply.
    if (!inner(0, latch) || latch.size() != 1) return kErrLength;
    return "R_OK" + Frame(points_);
  }
  return kErrUnknown;
}

void Device::Script(Fault fault) {
  std::lock_guard lock(lock_);
  script_.push_back(std::move(fault));
}

std::vector<std::string> Device::Log() const {
  std::lock_guard lock(lock_);
  return log_;
}

bool Device::WaitForFrames(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
}

bool Device::WaitForClosed(size_t connections, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, timeout, [&] { return closed_ >= connections; });
}

size_t Device::Accepted() const {
  std::lock_guard lock(lock_);
  return accepted_;
}

void Device::SetStatus(uint8_t selector, std::string bytes) {
  std::lock_guard lock(lock_);
  status_[selector] = std::move(bytes);
}

void Device::SetPoints(const std::string& six) {
  std::lock_guard lock(lock_);
  points_ = six.substr(0, 6);
  // A shorter string is padded with NUL bytes and a longer one cut, so points_ stays six bytes.
  points_.resize(6, '\0');
}

std::string Device::Points() const {
  std::lock_guard lock(lock_);
  return points_;
}

std::string Device::Config() const {
  std::lock_guard lock(lock_);
  return config_;
}

uint32_t Device::Address4(int which) const {
  std::lock_guard lock(lock_);
  return net_[which];
}

std::vector<std::string> Device::UploadedRecords() const {
  std::lock_guard lock(lock_);
  return uploaded_;
}

}  // namespace kelsim::net
