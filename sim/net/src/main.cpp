// kelnet-device: the simulated Ethernet digital-I/O device as a stand-alone
// program, so a person can point libkelnet at it.
//   kelnet-device [ADDRESS [SELECTOR]]   (defaults 127.0.0.1 and 0)
// It listens on ADDRESS, port 51936 + SELECTOR, until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kelsim/net_device.h"

int main(int argc, char** argv) {
  kelsim::net::Options options;
  if (argc > 1) options.address = argv[1];
  if (argc > 2) options.selector = static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 0));
  if (argc > 3 || (argc > 1 && std::string(argv[1]) == "--help")) {
    std::fprintf(stderr, "usage: %s [ADDRESS [SELECTOR]]\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the device's threads inherit it
  kelsim::net::Device device(options);
  if (!device.Start()) {
    std::perror("kelnet-device: cannot listen");
    return 1;
  }
  std::printf("kelnet-device listening on %s port %u (selector %u)\n", options.address.c_str(),
              device.Port(), options.selector & 0x0F);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  device.Stop();
  return 0;
}
