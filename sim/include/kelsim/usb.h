// The simulated USB bus and the board firmware model behind it.
//
// The bus is process-wide and starts on first use (Bus::Instance()): it
// registers its driver with the simulated machine and plugs the `usb` boards
// of KELSIM. Tests plug, unplug and replug boards at run time.
//
// A board is reached through one of two interface classes:
//   - CyUSB (either driver generation): its paths open shared, any number of
//     times, and are driven with the CyUSB control codes (see CyUsbCode);
//   - WinUSB: its path opens exclusively (a second open fails with 32), and
//     libwinusb.so serves the WinUsb_* calls on it.
// A file opened on a board stays bound to that plugging: after an unplug
// every request on it fails with the board's removal error, also when the
// same board is plugged again (which gives it a new device instance, as on
// Windows, under the same path).
//
// The firmware model answers control requests from a table keyed by
// (bRequest, direction) that board models and tests extend. Built in are the
// standard device-descriptor read and the vendor requests every board has:
// product name (0x06), firmware-2.0 query (0xA3) and plug-and-play record
// (0x3F). Unknown requests stall (error 31).
//
// Where the libraries leave the firmware open, the model does the simplest
// consistent thing:
//   - a bulk IN read returns as soon as its endpoint queue holds any byte,
//     with at most the bytes asked for; it blocks while the queue is empty
//     until data arrives, the pipe is aborted (995) or the board is unplugged;
//   - a bulk OUT write accepts all bytes; they go to the endpoint's handler
//     when one is set, else they collect for TakeOut;
//   - the CyUSB header's buffer-length field is logged, not obeyed: the
//     transfer size is the size of the caller's buffer, for both generations.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelsim/driver.h"

namespace kelsim {

inline constexpr Guid CyUsbInterfaceGuid{
    0xD52D27E3, 0xCF76, 0x25EB, {0x72, 0xEA, 0x59, 0x6F, 0x22, 0x34, 0xC0, 0xE1}};
inline constexpr Guid WinUsbInterfaceGuid{
    0x88D87F5A, 0xEA16, 0x93FC, {0x21, 0x65, 0x39, 0xC9, 0x1C, 0x36, 0xC9, 0x6E}};

// The CyUSB driver's I/O control codes and the size of its transfer header.
namespace CyUsbCode {
inline constexpr uint32_t DriverVersion = 0x220000;
inline constexpr uint32_t ControlTransfer = 0x220020;
inline constexpr uint32_t AbortPipe = 0x220044;
inline constexpr uint32_t BulkTransfer = 0x22004B;
inline constexpr uint32_t BusSpeed = 0x22004C;
}  // namespace CyUsbCode
inline constexpr uint32_t CyUsbHeaderSize = 38;

// Serials the bus gives boards that bring none: this one, then upwards.
inline constexpr uint64_t FirstSerial = 0x5100000000000000;

inline constexpr uint32_t CyUsb3Version = 0x01020100;
inline constexpr uint32_t CyUsb2Version = 0x01000000;

enum class Transport : uint8_t { CyUsb3, CyUsb2, WinUsb };
enum class Speed : uint8_t { Full = 1, High = 2 };
enum class Direction : uint8_t { In, Out };
enum class PipeType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

// What analog input N of a board sees (KELSIM `ch<N>=SOURCE`).
struct SignalSource {
  enum class Kind : uint8_t { Constant, Sine, Ramp, Count };
  Kind kind = Kind::Constant;
  double volts = 0.0;      // Constant
  double amplitude = 0.0;  // Sine
  double offset = 0.0;     // Sine
  double low = 0.0;        // Ramp
  double high = 0.0;       // Ramp
  double hz = 0.0;         // Sine, Ramp
  friend bool operator==(const SignalSource&, const SignalSource&) = default;
};

struct Pipe {
  uint8_t address;  // bit 0x80 = IN
  PipeType type = PipeType::Bulk;
  uint16_t maxPacketSize = 512;
  friend bool operator==(const Pipe&, const Pipe&) = default;
};

// The device-interface class a board of this transport is listed under.
KELSIM_API const Guid& InterfaceClassOf(Transport transport);

// The endpoints a board has unless its config says otherwise: the stream and
// bulk-acquisition pipes the board families use.
KELSIM_API std::vector<Pipe> DefaultPipes();

struct BoardConfig {
  uint16_t pid = 0x8040;
  Transport transport = Transport::CyUsb3;
  // Answer of the CyUSB driver-version request; unset: CyUsb3Version on
  // cyusb3, CyUsb2Version on cyusb2.
  std::optional<uint32_t> driverVersion{};
  Speed speed = Speed::High;
  // 0: the bus gives the next free serial from 0x5100000000000000 on.
  uint64_t serial = 0;
  // UTF-8; empty: "Board " and the product ID in four upper-case hex digits.
  std::string name{};
  bool fw20 = false;
  std::map<uint32_t, SignalSource> channels{};
  // The Windows error of any request on a file of the board once unplugged.
  uint32_t removalError = 1167;  // ERROR_DEVICE_NOT_CONNECTED
  std::vector<Pipe> pipes = DefaultPipes();
  friend bool operator==(const BoardConfig&, const BoardConfig&) = default;
};

struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
  friend bool operator==(const SetupPacket&, const SetupPacket&) = default;
};

// A control request's answer: IN data (cut to wLength by the board), or a
// failure with a Windows error (31 is a stall).
struct Reply {
  std::vector<uint8_t> data{};
  uint32_t error = 0;
  static Reply Stall() { return Reply{{}, 31}; }
  static Reply Fail(uint32_t error) { return Reply{{}, error}; }
};

using ControlHandler =
    std::function<Reply(const SetupPacket& setup, std::span<const uint8_t> outData)>;
// Consumes the bytes of a bulk OUT write; a non-zero Windows error fails it.
using BulkOutHandler = std::function<uint32_t(std::span<const uint8_t> data)>;
// Called before a bulk IN read is served, with the bytes asked for, so a
// model can produce data on demand (with PushIn).
using BulkInHook = std::function<void(uint32_t requested)>;

enum class Wire : uint8_t { CyUsb, WinUsb };
enum class RequestKind : uint8_t { ControlIn, ControlOut, BulkIn, BulkOut, Version, Speed, Abort };

// One request as it reached the board. The log keeps entries in the order the
// requests completed (a blocked read is logged when it returns).
struct LogEntry {
  uint32_t threadId = 0;  // the kernel thread id, as GetCurrentThreadId
  Wire wire = Wire::CyUsb;
  RequestKind kind = RequestKind::ControlIn;
  SetupPacket setup{};              // control requests
  uint8_t endpoint = 0;             // bulk and abort requests
  std::vector<uint8_t> header{};    // the CyUSB transfer header as sent (CyUSB wire only)
  std::vector<uint8_t> outData{};   // bytes sent to the board
  uint32_t requested = 0;           // IN: bytes asked for
  uint32_t returned = 0;            // data bytes reported back (control: data stage only)
  bool ok = false;
  uint32_t error = 0;
};

// A one-shot fault: the `nth` request from now that matches `kind` (and
// `code`, when set: the bRequest of a control request, the endpoint address
// of a bulk or abort request) gets `action`, and so do the next `times` − 1
// matching requests.
struct Fault {
  enum class Action : uint8_t {
    Fail,    // the request fails with `error` (0 allowed) and reaches no handler
    Short,   // IN: at most `bytes` data bytes delivered; OUT: only `bytes` taken
    Long,    // served, but `bytes` data bytes reported, whatever the buffer holds
    Unplug,  // the board is unplugged first; the request fails with its removal error
  };
  RequestKind kind = RequestKind::ControlIn;
  std::optional<uint8_t> code{};
  Action action = Action::Fail;
  uint32_t error = 31;
  uint32_t bytes = 0;
  uint32_t nth = 1;
  uint32_t times = 1;
};

// What a transport reports for one request.
struct Outcome {
  bool ok = false;
  uint32_t error = 0;
  uint32_t returned = 0;  // data bytes (control: data stage only)
};

class Bus;

class KELSIM_API UsbBoard : public std::enable_shared_from_this<UsbBoard> {
 public:
  explicit UsbBoard(BoardConfig config);
  virtual ~UsbBoard();
  UsbBoard(const UsbBoard&) = delete;
  UsbBoard& operator=(const UsbBoard&) = delete;

  const BoardConfig& Config() const { return config_; }
  uint16_t Pid() const { return config_.pid; }
  uint64_t Serial() const;
  std::string Path() const;
  bool Plugged() const;
  // Grows by one at every plugging; files remember the one they were opened in.
  uint64_t Plugging() const;

  // Firmware answers.
  void OnControl(uint8_t bRequest, Direction direction, ControlHandler handler);
  void SetDeviceDescriptor(std::vector<uint8_t> descriptor);
  void SetName(const std::string& utf8);
  // The answer to the firmware-2.0 query; nullopt: the request stalls.
  void SetFirmware20Answer(std::optional<std::vector<uint8_t>> answer);
  void SetPnpData(std::vector<uint8_t> record);
  void SetSpeed(Speed speed);

  // Bulk endpoints.
  void PushIn(uint8_t endpoint, std::span<const uint8_t> data);
  size_t InQueued(uint8_t endpoint) const;
  std::vector<uint8_t> TakeOut(uint8_t endpoint);
  void OnBulkOut(uint8_t endpoint, BulkOutHandler handler);
  void OnBulkIn(uint8_t endpoint, BulkInHook hook);
  // True once `count` reads are blocked on the endpoint, false at the deadline.
  bool WaitBlockedReads(uint8_t endpoint, size_t count, std::chrono::milliseconds deadline) const;

  // Request log and faults.
  std::vector<LogEntry> Log() const;
  void ClearLog();
  void InjectFault(Fault fault);
  void ClearFaults();

  // The transports' entry: checks the plugging, applies faults, serves and
  // logs one request. `inBuffer` receives IN data (version and speed: 4 bytes).
  struct Request {
    Wire wire = Wire::CyUsb;
    RequestKind kind = RequestKind::ControlIn;
    SetupPacket setup{};
    uint8_t endpoint = 0;
    std::vector<uint8_t> header{};
  };
  Outcome Transfer(uint64_t plugging, const Request& request, std::span<const uint8_t> outData,
                   std::span<uint8_t> inBuffer);

  // The exclusive claim of a WinUSB open, per plugging.
  bool Claim(uint64_t plugging);
  void Release(uint64_t plugging);

 private:
  friend class Bus;
  struct Endpoint;
  struct State;
  void PlugIn(uint64_t serial);
  void PullOut();
  std::unique_ptr<State> state_;
  BoardConfig config_;
};

class KELSIM_API Bus {
 public:
  // The process's bus; the first call starts it and plugs KELSIM's boards.
  static Bus& Instance();

  // Models extend every board plugged afterwards (the analog-input board,
  // digital I/O...): each is called with a new board before it is plugged.
  // Adding one does not start the bus, so a model registered by a static
  // initializer of this library also sees the boards of KELSIM.
  using BoardModel = std::function<void(UsbBoard& board)>;
  static void AddModel(BoardModel model);

  std::shared_ptr<UsbBoard> Plug(BoardConfig config);
  // Plugs a board made by the caller (a subclass, say); no model is applied.
  std::shared_ptr<UsbBoard> PlugBoard(std::shared_ptr<UsbBoard> board);
  // False when the board is not plugged.
  bool Unplug(const std::shared_ptr<UsbBoard>& board);
  // Plugs an unplugged board again, under its path; false when it is plugged.
  bool Replug(const std::shared_ptr<UsbBoard>& board);
  // Plugged boards, in plug order.
  std::vector<std::shared_ptr<UsbBoard>> Boards() const;
  // Unplugs and forgets every board.
  void Reset();

  std::vector<std::string> InterfacePaths(const Guid& interfaceClass) const;
  std::shared_ptr<UsbBoard> Find(std::string_view path) const;

 private:
  Bus();
  struct State;
  std::unique_ptr<State> state_;
};

// A file opened on a board's WinUSB path; libwinusb.so serves it.
class KELSIM_API WinUsbFile final : public DeviceFile {
 public:
  WinUsbFile(std::shared_ptr<UsbBoard> board, uint64_t plugging);
  ~WinUsbFile() override;
  bool IoControl(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                 uint32_t& returned, uint32_t& error) override;
  UsbBoard& Board() const { return *board_; }
  uint64_t Plugging() const { return plugging_; }

 private:
  std::shared_ptr<UsbBoard> board_;
  uint64_t plugging_;
};

}  // namespace kelsim
