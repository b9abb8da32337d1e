// DClientSocks: the threaded TCP client under every Kelnet
// connection. After a blocking connect a read thread appends everything
// received to InBuf and signals each arrival; a write thread sends the
// messages posted to a first-in, first-out queue.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "win/base.h"
#include "win/sync.h"

namespace kelnet {

// The most received bytes kept and not yet taken as frames. A reply frame
// is at most 256 bytes: more than this is a peer flooding the connection,
// which is then dropped.
inline constexpr size_t kMaxReceived = size_t{1} << 20;

class TDClientSock {
 public:
  using TNotifyEvent = std::function<void(TDClientSock& sender)>;

  TDClientSock();
  // Destroy: shutdown, join both threads, then close the socket once.
  ~TDClientSock();
  TDClientSock(const TDClientSock&) = delete;
  TDClientSock& operator=(const TDClientSock&) = delete;

  // 0, 1222 (no socket) or 1203 (connect failed or given up after
  // Timeout ms, host unresolved, Disconnect before or during the connect).
  DWORD ConnectTo(const std::string& TarHost, uint16_t TarPort, DWORD Timeout = INFINITE);
  // shutdown(SD_BOTH) only; the threads end and Destroy closes. Safe from
  // another thread while ConnectTo runs: it ends the connect.
  void Disconnect();
  void PostSendStr(std::string Buf);
  std::string GetPostedSend();
  std::string ReceiveStr();
  bool Connected() const { return bConnected.load(std::memory_order_acquire); }

  // Dotted address or host name to an IPv4 address in network byte order;
  // INADDR_NONE when it resolves to nothing.
  static uint32_t ResolveHost(const std::string& host);

  // Set before ConnectTo; they run on the caller's thread (OnConnect) or on
  // the read thread (the others).
  TNotifyEvent OnConnect;
  TNotifyEvent OnGotData;
  TNotifyEvent OnDisconnect;

 private:
  void ReadThreadExecute();
  void WriteThreadExecute();
  // Appends to InBuf; false (InBuf emptied) past kMaxReceived.
  bool Keep(const char* data, size_t n);
  static int AwaitConnect(int fd, DWORD Timeout);
  // The socket, under hSocketMutex unless Disconnect has come first.
  DWORD OpenSocket();
  bool SendAll(const std::string& s);
  // One send that does not wait: the number of bytes the socket took.
  size_t SendNow(const std::string& s);
  void Notify(const TNotifyEvent& event);

  // Set by ConnectTo under hSocketMutex (Disconnect may read it meanwhile);
  // fixed from the start of the threads until the destructor.
  int hSocket = -1;
  std::mutex hSocketMutex;
  bool bStopped = false;  // Disconnect was called; under hSocketMutex
  std::string InBuf;
  std::mutex hInBufMutex;
  std::mutex hSendMutex;
  win::Semaphore hSendSem{0, 0x0FFFFFFF};
  std::thread ReadThread;
  std::thread WriteThread;
  std::deque<std::string> PostedSend;
  bool bWriting = false;  // the write thread holds a message; under hSendMutex
  // Written by ConnectTo and the read thread, read by the owner's thread.
  std::atomic<bool> bConnected{false};
};

}  // namespace kelnet
