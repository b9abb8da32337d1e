// Firmware download into bare controllers: boards without firmware in their
// EEPROM come up under the loader driver's interface class. Each one whose
// product ID the caller's list names gets that entry's Intel HEX image
// written into its memory while its CPU is held in reset, and is then let
// run; it re-enumerates as its product and the normal scan finds it.
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>

#include "api.h"
#include "device.h"
#include "intel_hex.h"
#include "usb_layer.h"
#include "win/cyusb.h"
#include "win/files.h"
#include "win/handles.h"

namespace kelbus {
namespace {

using identity::CPUControlAddress;
using identity::ReqFirmwareLoad;
constexpr std::string_view CPUHold{"\x01", 1};
constexpr std::string_view CPURun{"\x00", 1};

constexpr uint32_t PIDMask = 0x7FFF;
// Far above the HEX text of any image of the controller's 64 KB memory.
constexpr size_t MaxFirmwareFile = size_t{4} << 20;

// One line of the caller's list: a product ID and the HEX file named for it.
struct TFirmwareLine {
  uint16_t PID;
  std::string FileName;
};

struct HandleCloser {
  void operator()(void* h) const { CloseHandle(h); }
};
using TDeviceHandle = std::unique_ptr<void, HandleCloser>;

std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Control characters and blanks (codes below 33) off both ends.
std::string_view Trimmed(std::string_view s) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) < 33; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The data records of the HEX file `name`; none when it cannot be read. A
// file that must not be loaded yields none and sets `failure` to 13.
THexChunks ReadHexFile(const std::string& name, DWORD& failure) {
  std::string text;
  if (win::ReadRegularFile(name.c_str(), MaxFirmwareFile, text) != ERROR_SUCCESS) return {};
  std::optional<THexChunks> chunks = ParseIntelHex(SplitFirmwareLines(UpperCase(Trimmed(text))));
  if (!chunks) {
    failure = ERROR_INVALID_DATA;
    return {};
  }
  return std::move(*chunks);
}

// Lines "PID=file"; empty lines, ";" comments and lines that do not give a
// hex product ID and a file name are passed over. No file is read here.
std::vector<TFirmwareLine> ParseFirmwareList(std::string_view list) {
  std::vector<TFirmwareLine> lines;
  for (const std::string& line : SplitFirmwareLines(list)) {
    if (line.empty() || line.front() == ';') continue;
    std::string pid;
    std::string name;
    SplitAtChar(line, '=', pid, name);
    if (pid.empty() || !IsHexString(pid) || name.empty()) continue;
    lines.push_back({static_cast<uint16_t>(HexStrToInt(pid) & PIDMask), std::move(name)});
  }
  return lines;
}

// The images of the products whose bare controllers wait, each read when
// the first of them is met and kept for the others. A product's last line
// wins; a line whose file cannot be read or holds no data records is passed
// over for the one before it.
class TFirmwareImages {
 public:
  explicit TFirmwareImages(std::vector<TFirmwareLine> lines) : Lines(std::move(lines)) {}

  // None when no line of the product gives an image.
  const THexChunks* For(uint16_t pid, DWORD& failure) {
    auto [it, fresh] = Images.try_emplace(pid);
    if (fresh) it->second = Read(pid, failure);
    return it->second.empty() ? nullptr : &it->second;
  }

 private:
  THexChunks Read(uint16_t pid, DWORD& failure) const {
    for (auto line = Lines.rbegin(); line != Lines.rend(); ++line) {
      if (line->PID != pid) continue;
      try {
        THexChunks chunks = ReadHexFile(line->FileName, failure);
        if (!chunks.empty()) return chunks;
      } catch (...) {
        // A file that cannot be taken in is one line less, not the end of the run.
      }
    }
    return {};
  }

  const std::vector<TFirmwareLine> Lines;
  std::map<uint16_t, THexChunks> Images;
};

// The product ID in a bare controller's path ("PID_" and four hex digits).
std::optional<uint16_t> PathPID(std::string_view path) {
  const std::string upper = UpperCase(path);
  const size_t at = upper.find("PID_");
  if (at == std::string::npos || upper.size() - at < 8) return std::nullopt;
  const std::string_view digits = std::string_view(upper).substr(at + 4, 4);
  if (!IsHexString(digits)) return std::nullopt;
  return static_cast<uint16_t>(HexStrToInt(digits) & PIDMask);
}

// With the CPU held in reset: the image's chunks in file order, then the
// release. The first write that fails ends the download with the CPU still
// held, so a partial image never runs.
DWORD LoadAndRun(HANDLE h, const THexChunks& image) {
  for (const THexChunk& chunk : image)
    if (DWORD r = CyUSBLoaderWrite(h, ReqFirmwareLoad, chunk.Addr, 0, chunk.Data)) return r;
  return CyUSBLoaderWrite(h, ReqFirmwareLoad, CPUControlAddress, 0, CPURun);
}

}  // namespace
}  // namespace kelbus

namespace kelbus::api {

uint32_t Kelbus_UploadZembraFirmwaresByPID(const char* List) {
  uint32_t count = 0;
  try {
    const std::string list = win::ReadTextFromCaller(List, ERROR_INTERNAL_ERROR);
    DWORD failure = ERROR_SUCCESS;
    TFirmwareImages images(ParseFirmwareList(list));
    for (const std::string& path : kelcommon::EnumDeviceInterfacePaths(CyUSBLoaderGUID)) {
      const std::optional<uint16_t> pid = PathPID(path);
      const THexChunks* image = pid ? images.For(*pid, failure) : nullptr;
      if (image == nullptr) continue;
      HANDLE opened = OpenSharedDevicePath(path);
      if (opened == INVALID_HANDLE_VALUE) continue;
      const TDeviceHandle h(opened);
      // A controller that will not hold its CPU is passed over.
      if (CyUSBLoaderWrite(h.get(), ReqFirmwareLoad, CPUControlAddress, 0, CPUHold)) continue;
      if (DWORD r = LoadAndRun(h.get(), *image)) {
        failure = r;
        continue;
      }
      ++count;
    }
    SetLastError(failure);
  } catch (...) {
    SetLastError(ERROR_INTERNAL_ERROR);
  }
  return count;
}

uint32_t Kelbus_UploadFirmware(void) { return ERROR_NOT_SUPPORTED; }

}  // namespace kelbus::api
