// kelnet-device: the simulated Ethernet digital-I/O device as a stand-alone
// program, so a person can point libkelnet at it.
//   kelnet-device [ADDRESS [SELECTOR]]   (defaults 127.0.0.1 and 0)
// It listens on ADDRESS, port 51936 + SELECTOR, until SIGINT or SIGTERM.
// Arguments it cannot take print the usage and exit with 2; an address that
// does not resolve, or where it cannot listen, exits with 1. So does a
// broadcast or multicast address: the system lets a server bind one, but no
// connection can reach it there. Nothing a person typed is replaced by a
// default.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelsim/net_device.h"

namespace {

constexpr const char* kUsage =
    "usage: kelnet-device [ADDRESS [SELECTOR]]\n"
    "  ADDRESS   IPv4 address or host name to listen on (default 127.0.0.1)\n"
    "  SELECTOR  0 to 15, decimal or 0x hexadecimal; the port is 51936 + SELECTOR\n"
    "            (default 0)\n"
    "Runs until SIGINT or SIGTERM.\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "kelnet-device: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

// 0 to 15, decimal or 0x hexadecimal, and nothing else.
std::optional<uint16_t> ParseSelector(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (error != std::errc() || stop != end || value > 15) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// The dotted IPv4 address `host` names; nullopt with the reason in `why`.
std::optional<std::string> Resolve(const std::string& host, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    why = gai_strerror(rc);
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return text;
}

// True when `a` (network byte order) is the broadcast address of one of
// this machine's IPv4 networks: all host bits set, which the system routes
// as broadcast whether or not the interface says so (the loopback's
// 127.255.255.255 among them).
bool IsNetworkBroadcast(in_addr_t a) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = all; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET)
      continue;
    const in_addr_t own = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    const in_addr_t mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
    // A /31 or /32 network has no broadcast address.
    found = (ntohl(mask) & 2) == 0 && a == (own | ~mask);
  }
  freeifaddrs(all);
  return found;
}

// Why nothing could reach a device listening on `dotted`, or null.
const char* Unreachable(const std::string& dotted) {
  const in_addr_t a = inet_addr(dotted.c_str());
  if (IN_MULTICAST(ntohl(a))) return "a multicast address";
  if (a == INADDR_BROADCAST || IsNetworkBroadcast(a)) return "a broadcast address";
  return nullptr;
}

// The options the arguments give, or the exit code when they give none.
std::optional<kelsim::net::Options> ParseArguments(const std::vector<std::string>& args,
                                                   int& exitCode) {
  kelsim::net::Options options;
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      exitCode = 0;
      return std::nullopt;
    }
  }
  if (args.size() > 2) {
    exitCode = Usage("too many arguments");
  } else if (!args.empty() && args[0].starts_with('-')) {
    exitCode = Usage("unknown option '" + args[0] + "'");
  } else if (args.size() == 2 && !ParseSelector(args[1])) {
    exitCode = Usage("SELECTOR must be a number from 0 to 15, not '" + args[1] + "'");
  } else {
    if (args.size() == 2) options.selector = *ParseSelector(args[1]);
    if (args.empty()) return options;
    std::string why;
    std::optional<std::string> address = Resolve(args[0], why);
    if (!address) {
      std::fprintf(stderr, "kelnet-device: cannot resolve '%s': %s\n", args[0].c_str(),
                   why.c_str());
    } else if (const char* reason = Unreachable(*address)) {
      std::fprintf(stderr, "kelnet-device: cannot listen on %s port %u: %s\n", address->c_str(),
                   kelsim::net::kBasePort + options.selector, reason);
    } else {
      options.address = *address;
      return options;
    }
    exitCode = 1;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  const std::optional<kelsim::net::Options> options =
      ParseArguments(std::vector<std::string>(argv + 1, argv + argc), exitCode);
  if (!options) return exitCode;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the device's threads inherit it
  kelsim::net::Device device(*options);
  if (!device.Start()) {
    std::fprintf(stderr, "kelnet-device: cannot listen on %s port %u: %s\n",
                 options->address.c_str(), device.Port(), std::strerror(errno));
    return 1;
  }
  std::printf("kelnet-device listening on %s port %u (selector %u)\n", options->address.c_str(),
              device.Port(), options->selector & 0x0F);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  device.Stop();
  return 0;
}
