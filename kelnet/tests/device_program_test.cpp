// kelnet-device as a person starts it: in a process of its own, with the
// arguments typed. What it cannot take it refuses with a message and the
// usage, never by listening somewhere nobody asked for.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture.h"

extern char** environ;

using namespace kntest;

namespace {

// kelnet-device started with `args`, its standard output and error read
// through pipes.
class DeviceProgram {
 public:
  explicit DeviceProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(KELNET_DEVICE_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (posix_spawn(&pid_, KELNET_DEVICE_PATH, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~DeviceProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, err_}) {
      if (fd >= 0) close(fd);
    }
  }
  // Reads both outputs to their end and waits for the exit: its code, or
  // -1 when the program is still running after 60 s.
  int Finish() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (out_ >= 0 || err_ >= 0) {
      if (std::chrono::steady_clock::now() >= end || !ReadSome(1000)) return -1;
    }
    return Exit();
  }
  // The first line on standard output (its "listening" line), or "" when
  // the output ends first or none comes within 60 s.
  std::string FirstLine() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (out.find('\n') == std::string::npos && out_ >= 0) {
      if (std::chrono::steady_clock::now() >= end) return "";
      ReadSome(1000);
    }
    return out.substr(0, out.find('\n'));
  }
  // SIGTERM, then the exit code.
  int Terminate() {
    kill(pid_, SIGTERM);
    return Exit();
  }
  std::string out, err;

 private:
  bool ReadSome(int ms) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(p, 2, ms) < 0) return false;
    Drain(p[0], out_, out);
    Drain(p[1], err_, err);
    return true;
  }
  static void Drain(const pollfd& p, int& fd, std::string& to) {
    if (fd < 0 || p.revents == 0) return;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      to.append(buf, static_cast<size_t>(n));
      return;
    }
    close(fd);
    fd = -1;
  }
  int Exit() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

}  // namespace

TEST(KelnetDeviceProgram, HelpPrintsTheUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"127.0.0.1", "--help"}}) {
    SCOPED_TRACE(args.back());
    DeviceProgram program(args);
    EXPECT_EQ(program.Finish(), 0);
    EXPECT_EQ(program.out.rfind("usage: kelnet-device [ADDRESS [SELECTOR]]\n", 0), 0u) << program.out;
    EXPECT_EQ(program.err, "");
  }
}

TEST(KelnetDeviceProgram, ArgumentsItCannotTakeAreRefused) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string message;  // the first line on standard error
  };
  const Case cases[] = {
      {{"127.0.0.1", "notanumber"}, 2,
       "kelnet-device: SELECTOR must be a number from 0 to 15, not 'notanumber'"},
      {{"127.0.0.1", "18"}, 2, "kelnet-device: SELECTOR must be a number from 0 to 15, not '18'"},
      {{"127.0.0.1", "0x10"}, 2,
       "kelnet-device: SELECTOR must be a number from 0 to 15, not '0x10'"},
      {{"127.0.0.1", "-1"}, 2, "kelnet-device: SELECTOR must be a number from 0 to 15, not '-1'"},
      {{"127.0.0.1", "3x"}, 2, "kelnet-device: SELECTOR must be a number from 0 to 15, not '3x'"},
      {{"127.0.0.1", ""}, 2, "kelnet-device: SELECTOR must be a number from 0 to 15, not ''"},
      {{"-x"}, 2, "kelnet-device: unknown option '-x'"},
      {{"127.0.0.1", "1", "2"}, 2, "kelnet-device: too many arguments"},
      {{"no.such.host.invalid"}, 1, "kelnet-device: cannot resolve 'no.such.host.invalid': "},
      // TEST-NET-1: no interface of this machine has it.
      {{"192.0.2.1"}, 1,
       "kelnet-device: cannot listen on 192.0.2.1 port 51936: Cannot assign requested address"},
      // The system would let it listen there, but no connection can reach it.
      {{"255.255.255.255"}, 1,
       "kelnet-device: cannot listen on 255.255.255.255 port 51936: a broadcast address\n"},
      {{"127.255.255.255", "3"}, 1,
       "kelnet-device: cannot listen on 127.255.255.255 port 51939: a broadcast address\n"},
      {{"224.0.0.1"}, 1,
       "kelnet-device: cannot listen on 224.0.0.1 port 51936: a multicast address\n"},
      {{"239.255.255.250"}, 1,
       "kelnet-device: cannot listen on 239.255.255.250 port 51936: a multicast address\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    DeviceProgram program(c.args);
    EXPECT_EQ(program.Finish(), c.exit);
    EXPECT_EQ(program.err.substr(0, c.message.size()), c.message) << program.err;
    // A usage error shows the usage; none of them listens.
    EXPECT_EQ(program.err.find("usage: kelnet-device") != std::string::npos, c.exit == 2);
    EXPECT_EQ(program.out, "");
  }
}

TEST(KelnetDeviceProgram, AnAddressInUseIsRefused) {
  auto device = StartDevice();
  ASSERT_NE(device, nullptr);
  DeviceProgram program({device->Address(), "0"});
  EXPECT_EQ(program.Finish(), 1);
  EXPECT_EQ(program.err, "kelnet-device: cannot listen on " + device->Address() +
                             " port 51936: Address already in use\n");
}

TEST(KelnetDeviceProgram, ListensWhereItIsToldAndAnswers) {
  // A selector in hexadecimal; an address from the test's own range, taken
  // by nobody else (the first that is free).
  for (const std::string& address : CandidateAddresses()) {
    DeviceProgram program({address, "0xB"});
    const std::string line = program.FirstLine();
    if (line.empty() && program.Finish() == 1) continue;  // taken: the next one
    ASSERT_EQ(line, "kelnet-device listening on " + address + " port 51947 (selector 11)");
    KNT_HANDLE h = KNT_Connect(address.c_str(), 11);
    ASSERT_NE(h, nullptr) << DescribeResult(GetLastError());
    EXPECT_THAT(KNT_DIO_Write1(h, 9, 1), IsResult(ERROR_SUCCESS));
    uint8_t points[6] = {};
    int32_t n = 6;
    EXPECT_THAT(KNT_DIO_ReadAll(h, &n, points), IsResult(ERROR_SUCCESS));
    EXPECT_EQ(points[1], 0x02);
    EXPECT_THAT(KNT_Disconnect(h), IsResult(ERROR_SUCCESS));
    EXPECT_EQ(program.Terminate(), 0);
    return;
  }
  FAIL() << "no free loopback address";
}

TEST(KelnetDeviceProgram, AHostNameIsResolved) {
  // "localhost" is 127.0.0.1, where a device may run already: the first
  // free selector.
  for (int selector = 15; selector >= 0; --selector) {
    DeviceProgram program({"localhost", std::to_string(selector)});
    const std::string line = program.FirstLine();
    if (line.empty() && program.Finish() == 1) continue;
    EXPECT_EQ(line, "kelnet-device listening on 127.0.0.1 port " +
                        std::to_string(51936 + selector) + " (selector " +
                        std::to_string(selector) + ")");
    EXPECT_EQ(program.Terminate(), 0);
    return;
  }
  FAIL() << "no free port on 127.0.0.1";
}
