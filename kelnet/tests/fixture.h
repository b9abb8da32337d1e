// Test bed: one simulated Ethernet device per test on a loopback address of
// its own (127.0.x.y from the test's name, the next one when taken), on the
// fixed port 51936 + selector, so ctest's parallel test processes never meet.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelnet.h"
#include "kelsim/net_device.h"
#include "result_code.h"
#include "wait_for.h"
#include "win/base.h"

namespace kntest {

using namespace std::chrono_literals;
using kelsim::net::Device;
using kelsim::net::Fault;
using kelsim::net::Options;

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

inline std::string Frame(const std::string& content) {
  return std::string(1, static_cast<char>(content.size())) + content;
}

// The loopback addresses a test tries, in order: derived from its name, so
// ctest's parallel test processes use different ones.
inline std::vector<std::string> CandidateAddresses(uint32_t salt = 0) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  uint32_t h = static_cast<uint32_t>(std::hash<std::string>{}(name)) + salt * 7919;
  std::vector<std::string> out;
  for (int attempt = 0; attempt < 64; ++attempt, h += 104729) {
    uint32_t x = (h >> 8) % 254 + 1, y = h % 254 + 1;
    out.push_back("127.0." + std::to_string(x) + "." + std::to_string(y));
  }
  return out;
}

// A started device on an address no other test process uses.
inline std::unique_ptr<Device> StartDevice(Options options = {}, uint32_t salt = 0) {
  for (const std::string& address : CandidateAddresses(salt)) {
    options.address = address;
    auto device = std::make_unique<Device>(options);
    if (device->Start()) return device;
  }
  ADD_FAILURE() << "no free loopback address";
  return nullptr;
}

// A reply time-out that no test runs into unless the reply never comes: a
// request that must end sooner ends by something else (a drop, a
// disconnect), and a loaded machine never makes it expire.
inline constexpr int32_t kLongTimeout = 60000;

// Waits for a condition with a deadline instead of sleeping.
using kel_test::WaitFor;

class KelnetDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    device = StartDevice();
    ASSERT_NE(device, nullptr);
    h = KNT_Connect(device->Address().c_str(), 0);
    ASSERT_NE(h, nullptr) << DescribeResult(GetLastError());
    // Tests of the time-out set their own.
    ASSERT_THAT(KNT_SetTimeout(h, kLongTimeout), IsResult(ERROR_SUCCESS));
  }
  void TearDown() override {
    if (h != nullptr) {
      EXPECT_THAT(KNT_Disconnect(h), IsResult(ERROR_SUCCESS));
    }
  }
  // The frames the device received, waited for.
  std::vector<std::string> Frames(size_t n) {
    EXPECT_TRUE(device->WaitForFrames(n, 60s));
    return device->Log();
  }
  std::unique_ptr<Device> device;
  KNT_HANDLE h = nullptr;
};

}  // namespace kntest
