// The in-process reset of the simulated machine: every fixture starts from
// it, so a suite can run its cases in one process.
#include "kelsim/portio.h"
#include "sim_fixture.h"
#include "win/overlapped.h"
#include "win/waitable.h"

namespace {

using namespace simtest;
namespace portio = kelsim::portio;

// Leaves one of each kind of state in place, a board with a removal error, two cards, a port
// value, a scripted fault and a pending interrupt wait, then checks that ResetMachine clears all
// of them.
TEST_F(BusTest, ResetRemovesEveryDeviceAndEndsWhatIsPending) {
  auto board = bus().Plug({.pid = 0x8040, .removalError = 1617});
  Handle usb(OpenPath(board->Path()));
  ASSERT_EQ(portio::AddCard(0x0E50, 0x300), 0);
  ASSERT_EQ(portio::AddCard(0x22C0, 0x320, portio::Model::wdg), 1);
  Handle card(OpenPath(portio::CardPath(1)));
  ASSERT_TRUE(usb.valid() && card.valid());
  portio::SetPort(0x80, 0x5A);
  // The scripted fault is on card 0; after the reset a new card 0 answers CARD_INFO, showing the
  // fault did not carry over.
  portio::FailNext(0, IOCTL_PORTIO_CARD_INFO, 31);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  DWORD returned = 0;
  // The overlapped wait returns FALSE with ERROR_IO_PENDING and stays pending until the reset.
  ASSERT_FALSE(
      DeviceIoControl(card.get(), IOCTL_PORTIO_IRQ_WAIT, nullptr, 0, nullptr, 0, &returned, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);

  kelsim::ResetMachine();

  // Waiting on the pending request finishes it as aborted.
  EXPECT_FALSE(GetOverlappedResult(card.get(), &ov, &returned, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  uint8_t info[8] = {};
  EXPECT_FALSE(
      DeviceIoControl(card.get(), IOCTL_PORTIO_CARD_INFO, nullptr, 0, info, 8, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED) << "a file of a removed card";
  // The handle to the removed board now fails with that board's removalError, 1617.
  EXPECT_EQ(CyRead(usb.get(), 0x80, 6, 0x0100, 0, 18).error, 1617u);
  EXPECT_TRUE(bus().Boards().empty());
  EXPECT_EQ(portio::Port(0x80), 0u);
  EXPECT_TRUE(portio::Requests().empty());
  EXPECT_TRUE(portio::PortAccesses().empty());

  // Numbering starts again, and no fault or script is left over.
  EXPECT_EQ(portio::AddCard(0x1111, 0x400), 0);
  Handle fresh(OpenPath(portio::CardPath(0)));
  ASSERT_TRUE(fresh.valid());
  ASSERT_TRUE(DeviceIoControl(fresh.get(), IOCTL_PORTIO_CARD_INFO, nullptr, 0, info, 8, &returned,
                              nullptr));
  // The card id is the first two info bytes, low byte first.
  EXPECT_EQ(info[0] | info[1] << 8, 0x1111);
  // Only one card exists after the reset, so card 1's path no longer opens.
  Handle gone(OpenPath(portio::CardPath(1)));
  EXPECT_FALSE(gone.valid());
  CloseHandle(event);
}

}  // namespace
