// Round trip of KNT_DIO_ReadAll beside a plain blocking-socket ping-pong of
// the same frames (the 5-byte "RADI" request, the 12-byte reply), both
// against one kelnet-device started in a process of its own, in the same
// run. The two sides take turns in blocks of kBlock trips, the side that
// goes first changing from block to block, so that both see the same
// machine: a load that comes and goes weighs on both alike. The device's
// processor time is not this process's: the CPU time per trip below is the
// client's alone (the library's read and write threads included).
//
// Prints the median and p99 round trip and the CPU time per trip of both
// sides. Targets: median ratio at most 2, Kelnet p99 at most 1 ms, Kelnet
// CPU per trip at most 2.5 times the plain client's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelnet.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAddress = "127.0.0.201";
constexpr uint16_t kPort = 51936;  // selector 0
constexpr int kTrips = 20000;  // a side
constexpr int kBlock = 100;

// kelnet-device in a child process, stopped with SIGTERM at the end.
class DeviceProcess {
 public:
  DeviceProcess() {
    int out[2];
    if (pipe(out) != 0) Fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(KELNET_DEVICE_PATH), const_cast<char*>(kAddress), nullptr};
    int rc = posix_spawn(&pid_, KELNET_DEVICE_PATH, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) Fail("cannot start " KELNET_DEVICE_PATH);
    // The device prints its "listening" line once it accepts connections.
    char line[256];
    ssize_t n = read(out[0], line, sizeof line);
    close(out[0]);
    if (n <= 0) Fail("kelnet-device did not start");
  }
  ~DeviceProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  [[noreturn]] static void Fail(const char* what) {
    std::perror(what);
    std::exit(1);
  }
  pid_t pid_ = -1;
};

struct Side {
  std::vector<double> tripNs;
  double cpuNs = 0;
  double CpuNsPerTrip() const { return tripNs.empty() ? 0 : cpuNs / double(tripNs.size()); }
};
Side kelnet, plain;

double ProcessCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// One block of trips: each trip timed, the process's CPU time over the
// block. False when a trip failed.
template <class Trip>
bool Block(Side& side, Trip& trip) {
  const double cpu0 = ProcessCpuNs();
  for (int i = 0; i < kBlock; ++i) {
    auto t0 = Clock::now();
    if (!trip()) return false;
    side.tripNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  side.cpuNs += ProcessCpuNs() - cpu0;
  return true;
}

// A plain client: a blocking TCP socket, the request sent whole, the reply
// frame read whole.
class PlainClient {
 public:
  PlainClient() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = inet_addr(kAddress);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~PlainClient() { close(fd_); }
  bool Connected() const { return connected_; }
  bool operator()() {
    const char request[5] = {4, 'R', 'A', 'D', 'I'};
    char reply[256];
    if (send(fd_, request, sizeof request, MSG_NOSIGNAL) != sizeof request) return false;
    // One whole reply frame: its length byte, then that many bytes.
    size_t have = 0;
    while (have == 0 || have < 1u + static_cast<uint8_t>(reply[0])) {
      ssize_t k = recv(fd_, reply + have, sizeof reply - have, 0);
      if (k <= 0) return false;
      have += static_cast<size_t>(k);
    }
    return true;
  }

 private:
  int fd_;
  bool connected_ = false;
};

void BM_RoundTripInterleaved(benchmark::State& state) {
  KNT_HANDLE h = KNT_Connect(kAddress, 0);
  PlainClient plainTrip;
  if (h == nullptr || !plainTrip.Connected()) {
    state.SkipWithError("connect failed");
    if (h != nullptr) KNT_Disconnect(h);
    return;
  }
  uint8_t buf[6];
  auto kelnetTrip = [&] {
    int32_t n = sizeof buf;
    return KNT_DIO_ReadAll(h, &n, buf) == 0;
  };
  bool plainFirst = true;
  for (auto _ : state) {
    const bool ok = plainFirst ? Block(plain, plainTrip) && Block(kelnet, kelnetTrip)
                               : Block(kelnet, kelnetTrip) && Block(plain, plainTrip);
    if (!ok) {
      state.SkipWithError("round trip failed");
      break;
    }
    plainFirst = !plainFirst;
  }
  state.counters["kelnet_cpu_us_per_trip"] = kelnet.CpuNsPerTrip() / 1e3;
  state.counters["plain_cpu_us_per_trip"] = plain.CpuNsPerTrip() / 1e3;
  KNT_Disconnect(h);
}

BENCHMARK(BM_RoundTripInterleaved)->Iterations(kTrips / kBlock)->UseRealTime();

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

void Print(const char* name, const Side& s) {
  std::printf("  %-18s median %7.1f   p99 %7.1f   CPU/trip %7.1f\n", name,
              Percentile(s.tripNs, 0.5) / 1e3, Percentile(s.tripNs, 0.99) / 1e3,
              s.CpuNsPerTrip() / 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    DeviceProcess device;
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  const double km = Percentile(kelnet.tripNs, 0.5), pm = Percentile(plain.tripNs, 0.5);
  std::printf("\nround trip against kelnet-device in its own process, %zu + %zu trips in turns "
              "of %d (µs)\n",
              kelnet.tripNs.size(), plain.tripNs.size(), kBlock);
  Print("KNT_DIO_ReadAll", kelnet);
  Print("plain ping-pong", plain);
  std::printf("  median ratio       %.2f (target <= 2)\n", pm > 0 ? km / pm : 0.0);
  std::printf("  Kelnet p99         %.3f ms (target <= 1 ms)\n",
              Percentile(kelnet.tripNs, 0.99) / 1e6);
  std::printf("  CPU ratio          %.2f (target <= 2.5)\n",
              plain.cpuNs > 0 ? kelnet.CpuNsPerTrip() / plain.CpuNsPerTrip() : 0.0);
  return 0;
}
