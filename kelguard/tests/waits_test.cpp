// The waits of callers' own threads on a board (its events, a transfer of
// their own) end when their slot closes and when the library is unloaded
// (995), for each kind of wait.
#include <functional>
#include <future>

#include "kelguard_fixture.h"
#include "wait_ended.h"

namespace kelguard_test {
namespace {

struct WaitCase {
  const char* name;
  uint8_t pipe;
  std::function<uint32_t(const BoundExports&)> call;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class CallerWaits : public KelguardTest, public ::testing::WithParamInterface<WaitCase> {
 protected:
  // Starts the wait in a thread of its own; returns once the board has its
  // read waiting.
  std::future<uint32_t> StartWait(const BoardPtr& board) {
    auto wait = std::async(std::launch::async, [this] { return GetParam().call(k); });
    WaitBlocked(board, GetParam().pipe);
    return wait;
  }
  uint32_t Ended(std::future<uint32_t>& wait, const BoardPtr& board) {
    return kel_test::WaitEnded(wait, [&] { bus.Unplug(board); });
  }
};

TEST_P(CallerWaits, CloseEndsTheWait) {
  auto board = LoadWithOne();
  auto wait = StartWait(board);
  EXPECT_EQ(k.Kelguard_CloseDevice(0), 0u);
  EXPECT_THAT(Ended(wait, board), IsResult(ERROR_OPERATION_ABORTED));
  const auto reads = Requests(board, RequestKind::BulkIn);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_THAT(reads[0].error, IsResult(ERROR_OPERATION_ABORTED)) << "the read itself ended";
  EXPECT_TRUE(ControlSetups(board).empty()) << "the board was asked for nothing";
  // The board is found again, and a new wait waits for its event again.
  EXPECT_EQ(k.GetNumCards(), 1u);
  wait = StartWait(board);
  EXPECT_EQ(k.Kelguard_CloseDevice(0), 0u);
  EXPECT_THAT(Ended(wait, board), IsResult(ERROR_OPERATION_ABORTED));
}

// The thread returns into its caller's code before the library's code goes.
TEST_P(CallerWaits, UnloadEndsTheWait) {
  auto board = LoadWithOne();
  auto wait = StartWait(board);
  Unload();
  EXPECT_THAT(Ended(wait, board), IsResult(ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(board->WaitBlockedReads(GetParam().pipe, 1, 0ms));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CallerWaits,
    ::testing::Values(
        WaitCase{"WaitForWDG", WatchdogModel::EventPipe,
                 [](const BoundExports& k) { return k.WaitForWDG(0); }},
        WaitCase{"WaitForCOS", WatchdogModel::ChangePipe,
                 [](const BoundExports& k) {
                   uint8_t data = 0;
                   return k.WaitForCOS(0, &data);
                 }},
        WaitCase{"WaitForCOSMulti", WatchdogModel::ChangePipe,
                 [](const BoundExports& k) {
                   uint32_t stamp = 0;
                   uint8_t items[7] = {};
                   return k.WaitForCOSMulti(0, &stamp, 7, items, nullptr);
                 }},
        WaitCase{"WaitForIRQ", WatchdogModel::EventPipe,
                 [](const BoundExports& k) { return k.WaitForIRQ(0); }},
        // A caller's own read of an event pipe is a wait like the others.
        WaitCase{"ZBR_GenericBulkIn", WatchdogModel::ChangePipe,
                 [](const BoundExports& k) {
                   uint8_t record[64] = {};
                   uint32_t read = 0;
                   return k.ZBR_GenericBulkIn(0, WatchdogModel::ChangePipe, record, sizeof record,
                                              &read);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelguard_test
