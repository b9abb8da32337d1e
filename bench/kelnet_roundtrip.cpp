// Round trip of KNT_DIO_ReadAll against the simulated device on loopback,
// beside a plain blocking-socket ping-pong of the same frames (the 5-byte
// "RADI" request, the 12-byte reply) to the same device in the same run.
// Prints the median and p99 of both sides and their ratio; the target is a
// ratio of at most 2 at the median and a p99 of at most 1 ms.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "kelnet.h"
#include "kelsim/net_device.h"

namespace {

using Clock = std::chrono::steady_clock;

kelsim::net::Device* TheDevice() {
  static std::unique_ptr<kelsim::net::Device> device = [] {
    kelsim::net::Options options;
    options.address = "127.0.0.201";
    auto d = std::make_unique<kelsim::net::Device>(options);
    if (!d->Start()) {
      std::perror("kelnet_roundtrip: cannot start the simulated device");
      std::exit(1);
    }
    d->SetPoints("ABCDEF");
    return d;
  }();
  return device.get();
}

std::vector<double> kelnetNs, plainNs;

void BM_KNT_DIO_ReadAll(benchmark::State& state) {
  KNT_HANDLE h = KNT_Connect(TheDevice()->Address().c_str(), 0);
  if (h == nullptr) {
    state.SkipWithError("connect failed");
    return;
  }
  uint8_t buf[6];
  for (auto _ : state) {
    int32_t n = sizeof buf;
    auto t0 = Clock::now();
    uint32_t rc = KNT_DIO_ReadAll(h, &n, buf);
    kelnetNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    if (rc != 0) state.SkipWithError("KNT_DIO_ReadAll failed");
  }
  KNT_Disconnect(h);
}

void BM_PlainPingPong(benchmark::State& state) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(TheDevice()->Port());
  addr.sin_addr.s_addr = inet_addr(TheDevice()->Address().c_str());
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect failed");
    close(fd);
    return;
  }
  const char request[5] = {4, 'R', 'A', 'D', 'I'};
  char reply[256];
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request) {
      state.SkipWithError("send failed");
      break;
    }
    // One whole reply frame: its length byte, then that many bytes.
    size_t have = 0;
    while (have == 0 || have < 1u + static_cast<uint8_t>(reply[0])) {
      ssize_t k = recv(fd, reply + have, sizeof reply - have, 0);
      if (k <= 0) break;
      have += static_cast<size_t>(k);
    }
    plainNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  close(fd);
}

constexpr int kIterations = 20000;
BENCHMARK(BM_PlainPingPong)->Iterations(kIterations)->UseRealTime();
BENCHMARK(BM_KNT_DIO_ReadAll)->Iterations(kIterations)->UseRealTime();

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double km = Percentile(kelnetNs, 0.5), k99 = Percentile(kelnetNs, 0.99);
  const double pm = Percentile(plainNs, 0.5), p99 = Percentile(plainNs, 0.99);
  std::printf("\nround trip over loopback, %zu + %zu samples (microseconds)\n", kelnetNs.size(),
              plainNs.size());
  std::printf("  KNT_DIO_ReadAll     median %8.1f   p99 %8.1f\n", km / 1e3, k99 / 1e3);
  std::printf("  plain ping-pong     median %8.1f   p99 %8.1f\n", pm / 1e3, p99 / 1e3);
  std::printf("  ratio (median)      %.2f   (target <= 2)\n", pm > 0 ? km / pm : 0.0);
  std::printf("  Kelnet p99          %.3f ms (target <= 1 ms)\n", k99 / 1e6);
  return 0;
}
