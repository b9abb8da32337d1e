#include "client_sock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>


namespace kelnet {

TDClientSock::TDClientSock() = default;

TDClientSock::~TDClientSock() {
  Disconnect();
  // The shutdown makes the read thread's recv return; its end releases
  // hSendSem, which wakes the write thread (a send after shutdown fails).
  if (ReadThread.joinable()) ReadThread.join();
  if (WriteThread.joinable()) WriteThread.join();
  // Closed exactly once, after both threads are gone: Linux reuses a
  // descriptor number at once, so a second close could cut another
  // connection opened meanwhile.
  if (hSocket >= 0) {
    ::close(hSocket);
    hSocket = -1;
  }
}

uint32_t TDClientSock::ResolveHost(const std::string& host) {
  in_addr_t a = inet_addr(host.c_str());
  if (a != INADDR_NONE) return a;
  // getaddrinfo in place of gethostbyname: the same first IPv4 address,
  // without the shared static result (several threads may connect at once).
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return INADDR_NONE;
  }
  uint32_t result = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return result == 0 ? INADDR_NONE : result;
}

namespace {

// A blocking connect gives up after the send time-out (EINPROGRESS); 0 ms
// is none, for the sends that follow.
void SetSendTimeout(int fd, DWORD ms) {
  timeval t{};
  t.tv_sec = static_cast<time_t>(ms / 1000);
  t.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

}  // namespace

DWORD TDClientSock::OpenSocket() {
  std::lock_guard lock(hSocketMutex);
  if (bStopped) return ERROR_NO_NET_OR_BAD_PATH;
  hSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return hSocket < 0 ? ERROR_NO_NETWORK : ERROR_SUCCESS;
}

DWORD TDClientSock::ConnectTo(const std::string& TarHost, uint16_t TarPort, DWORD Timeout) {
  if (DWORD rc = OpenSocket()) return rc;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(TarPort);
  addr.sin_addr.s_addr = ResolveHost(TarHost);
  if (Timeout != INFINITE) SetSendTimeout(hSocket, Timeout);
  int rc = ::connect(hSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINTR) rc = AwaitConnect(hSocket, Timeout);
  if (rc != 0) {
    // Under the lock: a Disconnect on another thread must not shut down a
    // descriptor number that is reused meanwhile.
    std::lock_guard lock(hSocketMutex);
    ::close(hSocket);
    hSocket = -1;
    return ERROR_NO_NET_OR_BAD_PATH;
  }
  if (Timeout != INFINITE) SetSendTimeout(hSocket, 0);
  // Requests are small frames waiting for a reply: never hold them back.
  int one = 1;
  ::setsockopt(hSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bConnected.store(true, std::memory_order_release);
  ReadThread = std::thread([this] { ReadThreadExecute(); });
  WriteThread = std::thread([this] { WriteThreadExecute(); });
  Notify(OnConnect);
  return ERROR_SUCCESS;
}

int TDClientSock::AwaitConnect(int fd, DWORD Timeout) {
  // An interrupted connect goes on in the background; connecting again may
  // fail (EALREADY) and so give up a connection being made. Wait until it
  // ends, then take its outcome.
  const int ms = Timeout == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(Timeout, INT_MAX));
  pollfd p{fd, POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  int error = 0;
  socklen_t size = sizeof error;
  if (rc <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return -1;
  return 0;
}

void TDClientSock::Disconnect() {
  std::lock_guard lock(hSocketMutex);
  // A connect under way is ended too: the shutdown of a socket still
  // connecting abandons the attempt.
  bStopped = true;
  if (hSocket >= 0) ::shutdown(hSocket, SHUT_RDWR);
}

void TDClientSock::Notify(const TNotifyEvent& event) {
  if (!event) return;
  try {
    event(*this);
  } catch (...) {
    // Anything an event handler raises is ignored: the thread goes on.
  }
}

void TDClientSock::ReadThreadExecute() {
  try {
    std::vector<char> buf(65536);
    for (;;) {
      ssize_t n = ::recv(hSocket, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!Keep(buf.data(), static_cast<size_t>(n))) break;
      Notify(OnGotData);
    }
  } catch (...) {
  }
  bConnected.store(false, std::memory_order_release);
  hSendSem.Release(1);
  // Only a shutdown here: the socket is closed once, by the destructor.
  ::shutdown(hSocket, SHUT_RDWR);
  Notify(OnDisconnect);
}

bool TDClientSock::Keep(const char* data, size_t n) {
  std::lock_guard lock(hInBufMutex);
  // A peer that sends more than any reply needs, faster than it is taken,
  // would have the buffer grow without end: the connection is dropped.
  if (InBuf.size() + n > kMaxReceived) {
    std::string().swap(InBuf);
    return false;
  }
  InBuf.append(data, n);
  return true;
}

bool TDClientSock::SendAll(const std::string& s) {
  // Loops until every byte is out: an upload is tens of kilobytes in one
  // posted string and a blocking send may take part of it.
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(hSocket, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void TDClientSock::WriteThreadExecute() {
  try {
    for (;;) {
      std::string s = GetPostedSend();
      if (s.empty() || !SendAll(s)) break;
      std::lock_guard lock(hSendMutex);
      bWriting = false;
    }
  } catch (...) {
  }
  ::shutdown(hSocket, SHUT_RDWR);
}

size_t TDClientSock::SendNow(const std::string& s) {
  ssize_t n;
  do {
    n = ::send(hSocket, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void TDClientSock::PostSendStr(std::string Buf) {
  if (Buf.empty()) return;
  std::lock_guard lock(hSendMutex);
  // Nothing queued and the write thread idle: what the socket takes at once
  // goes out from here, in order, since the write thread can start nothing
  // while this lock is held. Waking the sleeping write thread for every
  // request would cost a thread switch per round trip. The rest, if any, is
  // the write thread's, so a caller never blocks on a full socket.
  if (PostedSend.empty() && !bWriting) {
    size_t sent = SendNow(Buf);
    if (sent == Buf.size()) return;
    Buf.erase(0, sent);
  }
  PostedSend.push_back(std::move(Buf));
  hSendSem.Release(1);
}

std::string TDClientSock::GetPostedSend() {
  hSendSem.Wait(INFINITE);
  std::lock_guard lock(hSendMutex);
  if (PostedSend.empty()) return {};
  std::string s = std::move(PostedSend.front());
  PostedSend.pop_front();
  bWriting = true;
  return s;
}

std::string TDClientSock::ReceiveStr() {
  std::lock_guard lock(hInBufMutex);
  std::string s;
  s.swap(InBuf);
  return s;
}

}  // namespace kelnet
