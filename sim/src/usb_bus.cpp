// The process-wide USB bus: plugged boards in plug order, and its driver.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

#include "kelsim/loader_board.h"
#include "kelsim/products.h"
#include "machine_state.h"
#include "usb_files.h"
#include "win/cyusb.h"
#include "win/winusb_driver.h"

namespace kelsim {
namespace {

constexpr std::string_view kPathPrefix = "\\\\?\\usb#";

// Device paths compare without regard to case, as on Windows.
bool SamePath(std::string_view a, std::string_view b) {
  // The four-iterator std::equal returns false when the lengths differ, so only paths of equal
  // length can match; each char goes through unsigned char before tolower, because tolower on a
  // negative char value is undefined.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::vector<std::string> UsbDriver::InterfacePaths(const GUID& interfaceClass) {
  return bus_.InterfacePaths(interfaceClass);
}

bool UsbDriver::Owns(std::string_view path) const {
  return path.size() >= kPathPrefix.size() && SamePath(path.substr(0, kPathPrefix.size()), kPathPrefix);
}

DWORD UsbDriver::Open(std::string_view path, DWORD, DWORD,
                      std::shared_ptr<win::DeviceFile>& file) {
  // The plugging is read once and passed on, so the file stays bound to this plugging. Boards on a
  // transport other than WinUsb open without any claim, so several files can be open on one board
  // at once.
  std::shared_ptr<UsbBoard> board = bus_.Find(path);
  if (!board) return ERROR_FILE_NOT_FOUND;
  const uint64_t plugging = board->Plugging();
  if (board->Config().transport != Transport::WinUsb) {
    file = OpenCyUsbFile(std::move(board), plugging);
    return ERROR_SUCCESS;
  }
  // A failed WinUSB claim on a board that is still plugged means the claim is taken, which gives a
  // sharing violation; if the board is no longer plugged, it is reported as not found.
  if (!board->Claim(plugging)) return board->Plugged() ? ERROR_SHARING_VIOLATION : ERROR_FILE_NOT_FOUND;
  file = OpenWinUsbFile(std::move(board), plugging);
  return ERROR_SUCCESS;
}

const GUID& InterfaceClassOf(Transport transport) {
  switch (transport) {
    case Transport::WinUsb:
      return WinUSBInterfaceGUID;
    case Transport::Loader:
      return CyUSBLoaderGUID;
    // CyUsb3 and CyUsb2 break out of the switch, as does any value not listed, and all of these
    // get the CyUSB interface class.
    case Transport::CyUsb3:
    case Transport::CyUsb2:
      break;
  }
  return CyUSBInterfaceGUID;
}

struct Bus::State {
  // The lock guards both the plugged list, which is kept in plug order, and the serial counter.
  mutable std::mutex lock;
  std::vector<std::shared_ptr<UsbBoard>> plugged;
  uint64_t nextSerial = FirstSerial;
};

Bus::Bus() : state_(std::make_unique<State>()) {}
Bus::~Bus() = default;

Bus& Bus::Instance() { return TheMachine().bus; }

std::shared_ptr<UsbBoard> Bus::Plug(BoardConfig config) {
  // A board left with the default endpoints has its product's.
  if (config.pipes == DefaultPipes()) config.pipes = ProductPipes(config.pid);
  auto board = std::make_shared<UsbBoard>(std::move(config));
  if (board->Config().transport == Transport::Loader)
    AddLoaderModel(*board);
  else
    AddProductModels(*board);
  return PlugBoard(std::move(board));
}

std::shared_ptr<UsbBoard> Bus::PlugBoard(std::shared_ptr<UsbBoard> board) {
  // The lock is held for the whole method, so two concurrent plugs cannot draw the same serial or
  // both pass the duplicate check.
  std::lock_guard guard(state_->lock);
  if (board->Plugged()) throw std::invalid_argument("the board is plugged already");
  // The serial is the board's own nonzero one if it has one, else the config's, else drawn from
  // the counter. A drawn value already used by a plugged board with the same Pid is reset to 0,
  // and the loop draws again; with FirstSerial taken for that Pid, the second draw gives
  // FirstSerial+1.
  uint64_t serial = board->Serial() != 0 ? board->Serial() : board->Config().serial;
  while (serial == 0) {
    serial = state_->nextSerial++;
    for (const auto& other : state_->plugged)
      if (other->Serial() == serial && other->Pid() == board->Pid()) serial = 0;
  }
  // Only a clash on serial, Pid and interface class together is rejected, so boards of different
  // classes may share a serial.
  for (const auto& other : state_->plugged)
    if (other->Serial() == serial && other->Pid() == board->Pid() &&
        InterfaceClassOf(other->Config().transport) == InterfaceClassOf(board->Config().transport))
      throw std::invalid_argument("a board with this path is plugged already");
  board->PlugIn(serial);
  state_->plugged.push_back(board);
  return board;
}

bool Bus::Unplug(const std::shared_ptr<UsbBoard>& board) {
  {
    std::lock_guard guard(state_->lock);
    auto it = std::find(state_->plugged.begin(), state_->plugged.end(), board);
    if (it == state_->plugged.end()) return false;
    state_->plugged.erase(it);
  }
  // PullOut runs after the lock is released, so the bus lock is never held while the board is
  // pulled out.
  board->PullOut();
  return true;
}

bool Bus::Replug(const std::shared_ptr<UsbBoard>& board) {
  // A board that is not plugged but clashes with a plugged board's path makes PlugBoard throw; it
  // does not return false.
  if (board->Plugged()) return false;
  PlugBoard(board);
  return true;
}

std::vector<std::shared_ptr<UsbBoard>> Bus::Boards() const {
  std::lock_guard guard(state_->lock);
  // A copy is returned so callers can iterate without holding the lock.
  return state_->plugged;
}

void Bus::Reset() {
  std::vector<std::shared_ptr<UsbBoard>> boards;
  {
    std::lock_guard guard(state_->lock);
    // The list is emptied under the lock, and the boards are then pulled out in plug order without
    // it.
    boards.swap(state_->plugged);
  }
  for (const auto& board : boards) board->PullOut();
}

std::vector<std::string> Bus::InterfacePaths(const GUID& interfaceClass) const {
  std::vector<std::string> paths;
  for (const auto& board : Boards())
    if (InterfaceClassOf(board->Config().transport) == interfaceClass) paths.push_back(board->Path());
  return paths;
}

std::shared_ptr<UsbBoard> Bus::Find(std::string_view path) const {
  // The first match in plug order wins; nullptr means no plugged board has the path.
  for (const auto& board : Boards())
    if (SamePath(board->Path(), path)) return board;
  return nullptr;
}

}  // namespace kelsim
