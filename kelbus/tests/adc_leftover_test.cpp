// What a failed acquisition leaves in the board: a read that moves some
// bytes and then fails leaves the rest of its data in the board's FIFO, and
// the next acquisition of the same kind returns its own data, every channel
// where it belongs, never that rest.
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "adc_fixture.h"
#include "result_code.h"

namespace kelbus_test {
namespace {

using kelsim::Fault;
using kelsim::RequestKind;

constexpr uint16_t Bulk16 = 0x8040;
constexpr uint16_t StreamBoard = 0x8180;  // two channels in 8-byte frames
constexpr uint8_t Pipe = 0x86;
constexpr uint32_t Channels16 = 16;
constexpr uint32_t AcquireSamples = 2048;
constexpr double Tolerance = 1e-3;  // volts: a count is 0.15 mV in 0-10 V

// Channel k sees k x 0.5 V: data shifted by a channel reads another's volts.
std::map<uint32_t, kelsim::SignalSource> HalfVoltSteps(uint32_t channels) {
  std::map<uint32_t, kelsim::SignalSource> m;
  for (uint32_t c = 0; c < channels; ++c) m[c] = Volts(0.5 * c);
  return m;
}

std::map<uint32_t, kelsim::SignalSource> CountingChannels() {
  std::map<uint32_t, kelsim::SignalSource> m;
  for (uint32_t c = 0; c < Channels16; ++c) m[c] = Counting();
  return m;
}

// One kind of acquisition: its board, what the slot needs first, and one
// acquisition, which gives its result and says whether every value it
// returned is the board's own for that acquisition.
struct Kind {
  const char* name;
  uint16_t pid;
  uint32_t (*prepare)();
  uint32_t (*acquire)(std::string& wrong);
  std::map<uint32_t, kelsim::SignalSource> (*sources)();
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

uint32_t Nothing() { return 0; }

// Volts of channels 0 to n - 1 from a scan export; `wrong` names the first
// channel that is not k x 0.5 V.
template <uint32_t (*Scan)(uint32_t, double*), uint32_t n>
uint32_t VoltScan(std::string& wrong) {
  std::vector<double> volts(n, -99.0);
  const uint32_t r = Scan(0, volts.data());
  for (uint32_t c = 0; c < n && r == 0 && wrong.empty(); ++c)
    if (std::fabs(volts[c] - 0.5 * c) > Tolerance)
      wrong = "channel " + std::to_string(c) + " reads " + std::to_string(volts[c]) + " V";
  return r;
}

// A one-shot acquisition of counting channels, waited for: conversion i of
// the acquisition reads i.
uint32_t CountingAcquire(std::string& wrong) {
  std::vector<uint16_t> buf(AcquireSamples, 0xAAAA);
  if (uint32_t r = ADC_BulkAcquire(0, 2 * AcquireSamples, buf.data())) return r;
  uint32_t left = 1;
  uint32_t r = 0;
  WaitFor([&] { return (r = ADC_BulkPoll(0, &left)) != 0 || left == 0; });
  for (uint32_t i = 0; i < AcquireSamples && r == 0 && wrong.empty(); ++i)
    if (buf[i] != i) wrong = "conversion " + std::to_string(i) + " reads " + std::to_string(buf[i]);
  return r;
}

std::map<uint32_t, kelsim::SignalSource> Steps16() { return HalfVoltSteps(Channels16); }
std::map<uint32_t, kelsim::SignalSource> Steps2() { return HalfVoltSteps(2); }

const Kind Kinds[] = {
    {"ADC_GetScanV", Bulk16, Nothing, VoltScan<ADC_GetScanV, Channels16>, Steps16},
    {"ADC_GetScanV, digital-stream board", StreamBoard, Nothing, VoltScan<ADC_GetScanV, 2>,
     Steps2},
    {"ADC_GetFastITScanV", Bulk16, [] { return ADC_InitFastITScanV(0); },
     VoltScan<ADC_GetFastITScanV, Channels16>, Steps16},
    {"ADC_GetFastScanV", Bulk16, [] { return ADC_InitFastScanV(0); },
     VoltScan<ADC_GetFastScanV, Channels16>, Steps16},
    {"ADC_GetITScanV", Bulk16, Nothing, VoltScan<ADC_GetITScanV, Channels16>, Steps16},
    {"ADC_BulkAcquire", Bulk16, Nothing, CountingAcquire, CountingChannels},
};

class AdcLeftover : public AdcTest, public ::testing::WithParamInterface<Kind> {};

// The kinds that wait 1 s for their worker may give up first on a busy
// machine (1460), which leaves the rest of their data in the board as a
// failed read does: an acquisition is tried again after a time-out, and
// each try returns its own data or an error, never an earlier one's data.
uint32_t AcquireUntilInTime(const Kind& k, std::string& wrong) {
  constexpr int Tries = 5;
  uint32_t r = ERROR_TIMEOUT;
  for (int i = 0; i < Tries && r == ERROR_TIMEOUT; ++i) r = k.acquire(wrong);
  return r;
}

// The read fails after 10 bytes (the fifth and half the sixth count of a
// scan); the next acquisition of the same kind reads its own data from its
// first count on.
TEST_P(AdcLeftover, TheNextAcquisitionReturnsItsOwnData) {
  const Kind& k = GetParam();
  PlugAdc(k.pid, k.sources());
  ASSERT_EQ(k.prepare(), 0u);
  std::string wrong;
  ASSERT_EQ(AcquireUntilInTime(k, wrong), 0u) << "without a fault";
  ASSERT_EQ(wrong, "") << "without a fault";

  board->InjectFault(
      FaultOn(RequestKind::BulkIn, Fault::Action::ShortFail, ERROR_SEM_TIMEOUT, 10, Pipe));
  const uint32_t failed = k.acquire(wrong);
  board->ClearFaults();
  if (failed != ERROR_TIMEOUT) {
    EXPECT_THAT(failed, IsResult(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(Requests(board, RequestKind::BulkIn).back().returned, 10u)
        << "the failed read moved its bytes";
  }

  wrong.clear();
  EXPECT_EQ(AcquireUntilInTime(k, wrong), 0u);
  EXPECT_EQ(wrong, "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, AdcLeftover, ::testing::ValuesIn(Kinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != 0; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c)) != 0) name += *c;
                           return name;
                         });

}  // namespace
}  // namespace kelbus_test
