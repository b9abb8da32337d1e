// The process-wide USB bus: plugged boards in plug order, and the driver that
// owns their device-interface paths ("\\?\usb#..."), enumerates them by
// interface class and opens files on them.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

#include "cyusb_file.h"
#include "kelsim/kelsim_env.h"
#include "kelsim/usb.h"

namespace kelsim {
namespace {

constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kInvalidFunction = 1;
constexpr uint32_t kSharingViolation = 32;
constexpr std::string_view kPathPrefix = "\\\\?\\usb#";

// Device paths compare without regard to case, as on Windows.
bool SamePath(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

class UsbDriver final : public Driver {
 public:
  std::vector<std::string> InterfacePaths(const Guid& interfaceClass) override {
    return Bus::Instance().InterfacePaths(interfaceClass);
  }

  bool Owns(std::string_view path) const override {
    return path.size() >= kPathPrefix.size() && SamePath(path.substr(0, kPathPrefix.size()), kPathPrefix);
  }

  uint32_t Open(std::string_view path, uint32_t, uint32_t,
                std::shared_ptr<DeviceFile>& file) override {
    std::shared_ptr<UsbBoard> board = Bus::Instance().Find(path);
    if (!board) return kFileNotFound;
    const uint64_t plugging = board->Plugging();
    if (board->Config().transport != Transport::WinUsb) {
      file = OpenCyUsbFile(std::move(board), plugging);
      return 0;
    }
    if (!board->Claim(plugging)) return board->Plugged() ? kSharingViolation : kFileNotFound;
    file = std::make_shared<WinUsbFile>(std::move(board), plugging);
    return 0;
  }
};

// The driver is known to the machine from the library's load on, so the
// first enumeration or open starts the bus and plugs KELSIM's boards.
UsbDriver& TheDriver() {
  static UsbDriver driver;
  return driver;
}
[[maybe_unused]] const bool registered = (RegisterDriver(TheDriver()), true);

std::vector<Bus::BoardModel>& Models() {
  static std::vector<Bus::BoardModel> models;
  return models;
}

std::mutex& ModelsLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

const Guid& InterfaceClassOf(Transport transport) {
  return transport == Transport::WinUsb ? WinUsbInterfaceGuid : CyUsbInterfaceGuid;
}

struct Bus::State {
  mutable std::mutex lock;
  std::vector<std::shared_ptr<UsbBoard>> plugged;
  uint64_t nextSerial = FirstSerial;
};

Bus::Bus() : state_(std::make_unique<State>()) {}

Bus& Bus::Instance() {
  static Bus* const bus = [] {
    // Never destroyed: files and threads of the process may outlive statics.
    auto* b = new Bus;
    for (const BoardConfig& config : Kelsim().boards) b->Plug(config);
    return b;
  }();
  return *bus;
}

void Bus::AddModel(BoardModel model) {
  std::lock_guard guard(ModelsLock());
  Models().push_back(std::move(model));
}

std::shared_ptr<UsbBoard> Bus::Plug(BoardConfig config) {
  auto board = std::make_shared<UsbBoard>(std::move(config));
  std::vector<BoardModel> models;
  {
    std::lock_guard guard(ModelsLock());
    models = Models();
  }
  for (const BoardModel& model : models) model(*board);
  return PlugBoard(std::move(board));
}

std::shared_ptr<UsbBoard> Bus::PlugBoard(std::shared_ptr<UsbBoard> board) {
  std::lock_guard guard(state_->lock);
  if (board->Plugged()) throw std::invalid_argument("the board is plugged already");
  uint64_t serial = board->Serial() != 0 ? board->Serial() : board->Config().serial;
  while (serial == 0) {
    serial = state_->nextSerial++;
    for (const auto& other : state_->plugged)
      if (other->Serial() == serial && other->Pid() == board->Pid()) serial = 0;
  }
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
  board->PullOut();
  return true;
}

bool Bus::Replug(const std::shared_ptr<UsbBoard>& board) {
  if (board->Plugged()) return false;
  PlugBoard(board);
  return true;
}

std::vector<std::shared_ptr<UsbBoard>> Bus::Boards() const {
  std::lock_guard guard(state_->lock);
  return state_->plugged;
}

void Bus::Reset() {
  std::vector<std::shared_ptr<UsbBoard>> boards;
  {
    std::lock_guard guard(state_->lock);
    boards.swap(state_->plugged);
  }
  for (const auto& board : boards) board->PullOut();
}

std::vector<std::string> Bus::InterfacePaths(const Guid& interfaceClass) const {
  std::vector<std::string> paths;
  for (const auto& board : Boards())
    if (InterfaceClassOf(board->Config().transport) == interfaceClass) paths.push_back(board->Path());
  return paths;
}

std::shared_ptr<UsbBoard> Bus::Find(std::string_view path) const {
  for (const auto& board : Boards())
    if (SamePath(board->Path(), path)) return board;
  return nullptr;
}

WinUsbFile::WinUsbFile(std::shared_ptr<UsbBoard> board, uint64_t plugging)
    : board_(std::move(board)), plugging_(plugging) {}

WinUsbFile::~WinUsbFile() { board_->Release(plugging_); }

// WinUSB devices are driven through libwinusb.so, not with control codes.
bool WinUsbFile::IoControl(uint32_t, std::span<const uint8_t>, std::span<uint8_t>,
                           uint32_t& returned, uint32_t& error) {
  returned = 0;
  error = kInvalidFunction;
  return false;
}

}  // namespace kelsim
