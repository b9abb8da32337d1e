// Round trip of KNT_DIO_ReadAll beside a plain blocking-socket ping-pong of
// the same frames (the 5-byte "RADI" request, the 12-byte reply), both
// against one kelnet-device started in a process of its own, in the same
// run. The device's processor time is thus not this process's: the CPU
// time per trip below is the client's alone (the library's read and write
// threads included).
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
constexpr int kTrips = 20000;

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
  double cpuNsPerTrip = 0;
};
Side kelnet, plain;

double ProcessCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Times each trip and the process's CPU time over all of them.
template <class Trip>
void Measure(benchmark::State& state, Side& side, Trip trip) {
  side.tripNs.reserve(kTrips);
  const double cpu0 = ProcessCpuNs();
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!trip()) {
      state.SkipWithError("round trip failed");
      break;
    }
    side.tripNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  if (!side.tripNs.empty()) {
    side.cpuNsPerTrip = (ProcessCpuNs() - cpu0) / static_cast<double>(side.tripNs.size());
    state.counters["cpu_us_per_trip"] = side.cpuNsPerTrip / 1e3;
  }
}

void BM_KNT_DIO_ReadAll(benchmark::State& state) {
  KNT_HANDLE h = KNT_Connect(kAddress, 0);
  if (h == nullptr) {
    state.SkipWithError("connect failed");
    return;
  }
  uint8_t buf[6];
  Measure(state, kelnet, [&] {
    int32_t n = sizeof buf;
    return KNT_DIO_ReadAll(h, &n, buf) == 0;
  });
  KNT_Disconnect(h);
}

void BM_PlainPingPong(benchmark::State& state) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = inet_addr(kAddress);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect failed");
    close(fd);
    return;
  }
  const char request[5] = {4, 'R', 'A', 'D', 'I'};
  char reply[256];
  Measure(state, plain, [&] {
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request) return false;
    // One whole reply frame: its length byte, then that many bytes.
    size_t have = 0;
    while (have == 0 || have < 1u + static_cast<uint8_t>(reply[0])) {
      ssize_t k = recv(fd, reply + have, sizeof reply - have, 0);
      if (k <= 0) return false;
      have += static_cast<size_t>(k);
    }
    return true;
  });
  close(fd);
}

BENCHMARK(BM_PlainPingPong)->Iterations(kTrips)->UseRealTime();
BENCHMARK(BM_KNT_DIO_ReadAll)->Iterations(kTrips)->UseRealTime();

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

void Print(const char* name, const Side& s) {
  std::printf("  %-18s median %7.1f   p99 %7.1f   CPU/trip %7.1f\n", name,
              Percentile(s.tripNs, 0.5) / 1e3, Percentile(s.tripNs, 0.99) / 1e3,
              s.cpuNsPerTrip / 1e3);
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
  std::printf("\nround trip against kelnet-device in its own process, %zu + %zu trips (µs)\n",
              kelnet.tripNs.size(), plain.tripNs.size());
  Print("KNT_DIO_ReadAll", kelnet);
  Print("plain ping-pong", plain);
  std::printf("  median ratio       %.2f (target <= 2)\n", pm > 0 ? km / pm : 0.0);
  std::printf("  Kelnet p99         %.3f ms (target <= 1 ms)\n",
              Percentile(kelnet.tripNs, 0.99) / 1e6);
  std::printf("  CPU ratio          %.2f (target <= 2.5)\n",
              plain.cpuNsPerTrip > 0 ? kelnet.cpuNsPerTrip / plain.cpuNsPerTrip : 0.0);
  return 0;
}
