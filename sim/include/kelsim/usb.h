// The simulated USB bus and the board firmware model behind it.
//
// The bus is process-wide, part of the simulated machine (kelsim/machine.h):
// it plugs the `usb` boards of KELSIM when the machine starts, and tests
// plug, unplug and replug boards at run time. A board plugged with Plug gets
// the firmware models its product names in the product table
// (kelsim/products.h); models are reachable from their board (Model<T>).
//
// A board is reached through one of three interface classes:
//   - CyUSB (either driver generation): its paths open shared, any number of
//     times, and are driven with the CyUSB control codes (win/cyusb.h);
//   - WinUSB: its path opens exclusively (a second open fails with 32), and
//     libwinusb.so drives it with the requests of win/winusb_driver.h;
//   - the loader driver's: a bare controller without firmware
//     (kelsim/loader_board.h), opened and driven as a CyUSB board.
// A file opened on a board stays bound to that plugging: after an unplug
// every request on it fails with the board's removal error, also when the
// same board is plugged again (which gives it a new device instance, as on
// Windows, under the same path).
//
// The firmware model answers control requests from a table keyed by
// (bRequest, direction) that board models and tests extend. Built in are the
// standard device-descriptor read and the vendor requests every board has:
// product name (0x06, wValue 0x0302, wIndex 0), firmware-2.0 query (0xA3,
// wValue 0x8000, wIndex 1, 3 bytes) and plug-and-play record (0x3F, wValue 0,
// wIndex 0, 15 bytes). As firmware does, a request whose fixed fields differ
// from these stalls, and so do unknown requests (ERROR_GEN_FAILURE).
//
// Where the libraries leave the firmware open, the model does the simplest
// consistent thing:
//   - a bulk IN read returns as soon as its endpoint queue holds any byte,
//     with at most the bytes asked for, and never past the end of a packet
//     (PushPacket: a record the firmware sends as one short packet; an empty
//     one is a zero-length packet, which ends a read with no data); it
//     blocks while the queue is empty until data arrives (a scheduled packet
//     falls due), the pipe is aborted or the request cancelled (both 995),
//     the firmware ends it (EndReads: done, with no data, as a zero-length
//     packet ends it), the board is unplugged, or the time-out in the CyUSB
//     header runs out (121; seconds, 0 for none; WinUSB reads have none);
//   - a model may fill a bulk IN read straight from its firmware (OnBulkInFill):
//     a read that finds its endpoint queue empty is first offered to the
//     fill, which writes up to the read's size into the read's own buffer;
//     a fill that gives nothing leaves the read to the queue as above, and
//     one that names when it can serve (a board that keeps time) is offered
//     the read again then, while the read waits as above; a read that ends
//     after such a wait is offered to the fill once more (abandoned), and
//     reports with its end the bytes the fill gives it then;
//   - a bulk OUT write accepts all bytes; they go to the endpoint's handler
//     when one is set, else they collect for TakeOut. While a test holds the
//     endpoint (HoldOut: a board that stops taking data) a write waits, and
//     ends as a blocked read does: released, aborted or cancelled (995),
//     unplugged, or at its time-out (121);
//   - a model may take a bulk OUT write as its FIFO has room (OnBulkOutTake,
//     a board that keeps time): the write waits for the rest of its bytes
//     as a held one does, and one that ends so reports the bytes taken;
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

#include "kelsim/machine.h"
#include "win/driver.h"
#include "win/guid.h"

namespace kelsim {

// Serials the bus gives boards that bring none: this one, then upwards.
inline constexpr uint64_t FirstSerial = 0x5100000000000000;

inline constexpr uint32_t CyUsb3Version = 0x01020100;
inline constexpr uint32_t CyUsb2Version = 0x01000000;

enum class Transport : uint8_t { CyUsb3, CyUsb2, WinUsb, Loader };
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
KELSIM_API const GUID& InterfaceClassOf(Transport transport);

// The endpoints a board has unless its config says otherwise: the stream and
// bulk-acquisition pipes the board families use.
KELSIM_API std::vector<Pipe> DefaultPipes();

// How fast a board makes its analog-input samples and its digital-stream
// input, and plays its digital-stream and analog-stream output.
struct Pacing {
  enum class Kind : uint8_t {
    AsRead,  // as fast as they are read or written: a transfer never waits
    Clock,   // in real time, at the rate the board's clock was set to
    Fixed,   // in real time, `hz` samples a second whatever was set
  };
  Kind kind = Kind::AsRead;
  double hz = 0.0;  // Fixed
  friend bool operator==(const Pacing&, const Pacing&) = default;
};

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
  Pacing pacing{};
  // The Windows error of any request on a file of the board once unplugged.
  uint32_t removalError = ERROR_DEVICE_NOT_CONNECTED;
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
// failure with a Windows error (ERROR_GEN_FAILURE is a stall).
struct Reply {
  std::vector<uint8_t> data{};
  uint32_t error = 0;
  static Reply Stall() { return Reply{{}, ERROR_GEN_FAILURE}; }
  static Reply Fail(uint32_t error) { return Reply{{}, error}; }
};

using ControlHandler =
    std::function<Reply(const SetupPacket& setup, std::span<const uint8_t> outData)>;
// Consumes the bytes of a bulk OUT write; a non-zero Windows error fails it.
using BulkOutHandler = std::function<uint32_t(std::span<const uint8_t> data)>;
// Called before a bulk IN read is served, with the bytes asked for, so a
// model can produce data on demand (with PushIn).
using BulkInHook = std::function<void(uint32_t requested)>;
// What a fill gave a read: the bytes written, or none and when it can serve
// the read (max: not by itself).
struct FillResult {
  size_t bytes = 0;
  std::chrono::steady_clock::time_point due = std::chrono::steady_clock::time_point::max();
};
// Writes bulk IN reads' data straight into their buffers. Called without the
// board lock, after the BulkInHook, only while the endpoint queue is empty: a
// fill must give nothing once data waits in the queue.
struct BulkInFill {
  // `room`: the bytes the read may take; `again`: the read waited for this
  // fill before.
  std::function<FillResult(std::span<uint8_t> room, bool again)> fill;
  // A read that waited for the fill ended before the fill could serve it
  // (abort, cancel, unplug, time-out, EndReads): writes into `room` (what
  // the read may take) the bytes the board had moved towards it and returns
  // their count, which the read reports with its end. May be empty.
  std::function<size_t(std::span<uint8_t> room)> abandoned{};
};
// What a paced bulk OUT endpoint took of a write: bytes, or a failure (a
// Windows error); and when it took less than all, when it can take more (a
// board whose FIFO is full takes more as it plays).
struct OutTake {
  size_t bytes = 0;
  uint32_t error = 0;
  std::chrono::steady_clock::time_point due = std::chrono::steady_clock::time_point::max();
};
// Takes the bytes of a bulk OUT write, called without the board lock. A
// write is offered to it again for the rest of its bytes, at the due time
// of a take that did not take all, until all are taken or the write ends
// as a blocked one does (its bytes taken so far reported beside the
// failure).
using BulkOutTake = std::function<OutTake(std::span<const uint8_t> data)>;

enum class Wire : uint8_t { CyUsb, WinUsb };
enum class RequestKind : uint8_t { ControlIn, ControlOut, BulkIn, BulkOut, Version, Speed, Abort };

// One request as it reached the board. The log keeps entries in the order the
// requests completed (a blocked read is logged when it returns), the most
// recent LogLimit bulk transfers and the most recent LogLimit other
// requests, and of each class no more entries than hold LogDataLimit bytes
// sent to the board (a stream's writes carry their data): a program that
// polls or streams to a board for hours holds no more than that, and the
// transfers of a long stream never push out the requests that started it.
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
    // As Short, then the request fails with `error`: the bytes it moved are
    // reported beside the failure, as a driver does for a transfer that
    // timed out or was aborted part way.
    ShortFail,
  };
  RequestKind kind = RequestKind::ControlIn;
  std::optional<uint8_t> code{};
  Action action = Action::Fail;
  uint32_t error = ERROR_GEN_FAILURE;
  uint32_t bytes = 0;
  uint32_t nth = 1;
  uint32_t times = 1;
};

// What a transport reports for one request.
struct Outcome {
  bool ok = false;
  uint32_t error = 0;
  uint32_t returned = 0;  // data bytes (control: data stage only), also of a failed transfer
};

class Bus;
struct Machine;

// A firmware model of a board (the analog-input engine, ...): installed by
// the bus from the product table, owned by its board.
class KELSIM_API BoardModel {
 public:
  virtual ~BoardModel();
};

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

  // The board's models.
  void AddModel(std::shared_ptr<BoardModel> model);
  // The board's model of type T; null when it has none.
  template <class T>
  std::shared_ptr<T> Model() const {
    for (const auto& m : Models())
      if (auto model = std::dynamic_pointer_cast<T>(m)) return model;
    return nullptr;
  }
  std::vector<std::shared_ptr<BoardModel>> Models() const;

  // Firmware answers.
  void OnControl(uint8_t bRequest, Direction direction, ControlHandler handler);
  void SetDeviceDescriptor(std::vector<uint8_t> descriptor);
  void SetName(const std::string& utf8);
  // The answer to the firmware-2.0 query; nullopt: the request stalls.
  void SetFirmware20Answer(std::optional<std::vector<uint8_t>> answer);
  void SetPnpData(std::vector<uint8_t> record);
  std::vector<uint8_t> PnpData() const;
  void SetSpeed(Speed speed);

  // Bulk endpoints.
  void PushIn(uint8_t endpoint, std::span<const uint8_t> data);
  // Queues one packet: a read ends at its last byte (an empty packet ends
  // the read that takes it with no data).
  void PushPacket(uint8_t endpoint, std::span<const uint8_t> data);
  // A packet the firmware sends at `due` (a timer of the board): queued then,
  // or as soon as a read or InQueued looks after it. Unplugging drops it.
  void ScheduleIn(uint8_t endpoint, std::vector<uint8_t> packet,
                  std::chrono::steady_clock::time_point due);
  // Drops the scheduled packets of the endpoint due after `after`.
  void CancelScheduled(uint8_t endpoint, std::chrono::steady_clock::time_point after);
  size_t InQueued(uint8_t endpoint) const;
  // Drops the data queued on an IN endpoint (a board's FIFO clear).
  void DiscardIn(uint8_t endpoint);
  std::vector<uint8_t> TakeOut(uint8_t endpoint);
  void OnBulkOut(uint8_t endpoint, BulkOutHandler handler);
  // In place of the handler: a model that takes a write as its FIFO has room.
  void OnBulkOutTake(uint8_t endpoint, BulkOutTake take);
  void OnBulkIn(uint8_t endpoint, BulkInHook hook);
  void OnBulkInFill(uint8_t endpoint, BulkInFill fill);
  // Ends the reads in progress on an IN endpoint as a zero-length packet
  // would: each is done, with no data. Later reads wait as before.
  void EndReads(uint8_t endpoint);
  // True once `count` reads are blocked on the endpoint, false at the deadline.
  bool WaitBlockedReads(uint8_t endpoint, size_t count, std::chrono::milliseconds deadline) const;
  // Holds the endpoint's next reads at the board's door, sent but not yet
  // pending, as a thread that loses the processor just before its request
  // is issued leaves them: an abort of the pipe or a cancel of the file's
  // requests meanwhile does not end them, and a fault armed meanwhile is
  // theirs. ReleaseReads lets them in; an unplug lets them fail.
  void HoldReads(uint8_t endpoint);
  // True once `count` reads are held at the endpoint's door, false at the deadline.
  bool WaitHeldReads(uint8_t endpoint, size_t count, std::chrono::milliseconds deadline) const;
  void ReleaseReads(uint8_t endpoint);
  // Holds or releases an OUT endpoint: a held one takes no data.
  void HoldOut(uint8_t endpoint, bool hold);
  // True once `count` writes wait on the held endpoint, false at the deadline.
  bool WaitBlockedWrites(uint8_t endpoint, size_t count, std::chrono::milliseconds deadline) const;
  // How often a paced board was offered writes' bytes on the endpoint: once
  // a write, and again each time it named for more.
  uint64_t OutTakes(uint8_t endpoint) const;

  // Request log and faults. The log holds the last LogLimit requests of each
  // class (bulk transfers, the others), fewer when their data passes
  // LogDataLimit bytes.
  static constexpr size_t LogLimit = 65536;
  static constexpr size_t LogDataLimit = size_t{64} << 20;
  // A model that keeps what its board played for tests to take keeps the
  // most recent PlayedLimit bytes of it at least (at most twice that).
  static constexpr size_t PlayedLimit = size_t{16} << 20;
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
    // A bulk read waits at most this long for data; 0: no limit.
    std::chrono::milliseconds timeout{0};
    // The platform's request, whose cancel ends a blocked read.
    const win::IoRequest* io = nullptr;
  };
  Outcome Transfer(uint64_t plugging, const Request& request, std::span<const uint8_t> outData,
                   std::span<uint8_t> inBuffer);

  // The exclusive claim of a WinUSB open, per plugging.
  bool Claim(uint64_t plugging);
  void Release(uint64_t plugging);
  // A cancel of the requests on a file of the board (CancelIoEx): wakes the
  // blocked reads, so those whose request was cancelled end.
  void WakeReads();
  // The cancels so far.
  uint64_t Cancels() const;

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
  // The machine's bus; the first call starts the machine.
  static Bus& Instance();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Plugs a new board with the models of its product; on the loader
  // transport, a bare controller.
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

  std::vector<std::string> InterfacePaths(const GUID& interfaceClass) const;
  std::shared_ptr<UsbBoard> Find(std::string_view path) const;

 private:
  friend struct Machine;
  Bus();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelsim
