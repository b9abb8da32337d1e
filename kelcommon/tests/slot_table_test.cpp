// The slot table's guards on their own, whatever their callers check first:
// a slot without its board opens no handle for a thread, and a failure as a
// removal lets go only the board whose handle the failed request used.
#include "kelcommon/slot_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kelcommon_test {
namespace {

namespace slots = kelcommon::slots;

struct TEntry {
  DWORD ThreadID;
  HANDLE hDevice;
};

// A slot as the libraries' tables hold it; its handles are only values.
struct TSlot {
  std::atomic<bool> bGotHandle{false};
  std::atomic<bool> bDeviceWasHere{false};
  std::mutex hHandleTableMutex;
  std::vector<TEntry> HandleTable;
};

HANDLE Handle(uintptr_t value) { return reinterpret_cast<HANDLE>(value); }

// Fills the slot with a board whose one handle is `h`.
void Hold(TSlot& slot, HANDLE h) {
  slot.bGotHandle = true;
  slot.HandleTable = {{1, h}};
}

TEST(SlotTable, ASlotWithoutItsBoardOpensNoHandleForAThread) {
  TSlot slot;
  int opens = 0;
  const auto threadHandle = [&](TSlot& d) {
    return slots::ThreadHandle(d, [&] {
      ++opens;
      return Handle(0x40);
    });
  };
  for (const bool removed : {false, true}) {
    slot.bDeviceWasHere = removed;
    EXPECT_EQ(slots::BoardThreadHandle(slot, threadHandle), INVALID_HANDLE_VALUE) << removed;
  }
  EXPECT_EQ(opens, 0);
  EXPECT_TRUE(slot.HandleTable.empty()) << "an entry a later board of the slot would inherit";
  slot.bGotHandle = true;
  EXPECT_EQ(slots::BoardThreadHandle(slot, threadHandle), Handle(0x40));
  EXPECT_EQ(opens, 1);
}

struct FailureCase {
  const char* name;
  DWORD error;           // the failed request's last error
  bool heldWhenFailed;   // the slot still held the handle the request used
  bool letGoWhileTold;   // the slot let its board go (and took another) meanwhile
  DWORD result;
  bool told;             // the slot's threads were told of a removal
  bool released;         // the slot let its board go and was marked removed
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DeviceIOError : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DeviceIOError, LetsGoOnlyTheBoardWhoseHandleTheRequestUsed) {
  const FailureCase& c = GetParam();
  const HANDLE used = Handle(0x40);
  const HANDLE next = Handle(0x44);  // of the board the slot holds afterwards
  TSlot slot;
  Hold(slot, c.heldWhenFailed ? used : next);
  bool told = false;
  bool released = false;
  SetLastError(c.error);
  const DWORD result = slots::DeviceIOError(
      slot, used,
      [&] {
        told = true;
        if (c.letGoWhileTold) Hold(slot, next);
      },
      [&](TSlot& d) {
        released = true;
        d.HandleTable.clear();
        d.bGotHandle = false;
      });
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(told, c.told);
  EXPECT_EQ(released, c.released);
  EXPECT_EQ(slot.bDeviceWasHere.load(), c.released);
  EXPECT_EQ(slot.bGotHandle.load(), !c.released);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DeviceIOError,
    ::testing::Values(
        FailureCase{"Removal", ERROR_DEVICE_NOT_CONNECTED, true, false, ERROR_DEVICE_REMOVED,
                    true, true},
        FailureCase{"AnotherFailure", ERROR_SEM_TIMEOUT, true, false, ERROR_SEM_TIMEOUT, false,
                    false},
        FailureCase{"NoErrorLeft", ERROR_SUCCESS, true, false, ERROR_GEN_FAILURE, false, false},
        FailureCase{"RemovalOnABoardLetGoBefore", ERROR_DEVICE_NOT_CONNECTED,
                    false, false, ERROR_DEVICE_REMOVED, false, false},
        FailureCase{"RemovalOnABoardLetGoWhileTold", ERROR_DEVICE_NOT_CONNECTED,
                    true, true, ERROR_DEVICE_REMOVED, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelcommon_test
