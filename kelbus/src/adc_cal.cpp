// Calibration tables of the bulk A/D boards: the support query, the four
// built-in procedures, table files and the upload.
//
// A board corrects every conversion through one of two tables held on it,
// one for bipolar and one for unipolar ranges: 65536 entries, entry i the
// count the board reports for raw count i. Byte 16 of the configuration
// block selects the table an upload fills (5 bipolar, 1 unipolar); with bit
// 1 set as well it switches the converter to the calibration reference, else
// to ground.
//
// A table file holds one or two tables of 65536 unsigned 16-bit
// little-endian entries, no header; a two-table file holds the bipolar table
// first.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adc.h"
#include "api.h"
#include "usb_layer.h"
#include "win/files.h"

namespace kelbus {
namespace {

constexpr uint8_t ReqCalSupport = 0xBA;
constexpr uint8_t CalSupported = 0xBB;
constexpr uint8_t ReqCalCommit = 0xBB;  // wValue first word of the block, wIndex its words
constexpr uint32_t CalPipe = 0x02;

constexpr uint32_t TableEntries = 65536;
constexpr size_t TableBytes = TableEntries * sizeof(uint16_t);
using TCalTable = std::vector<uint16_t>;

// Calibration-mode bytes: which table an upload fills; the reference bit
// switches the input from ground to the reference.
constexpr uint8_t cmBipolarTable = 5;
constexpr uint8_t cmUnipolarTable = 1;
constexpr uint8_t cmReference = 0x02;

// The count the reference reads in 0-10 V on a board whose EEPROM holds no
// reference word of its own (0.99339 of full scale).
constexpr double NominalReference = 65102.80704;
// The nominal table maps raw count 66 to 0 and 65087 to the reference.
constexpr double NormZero = 66;
constexpr double NormSpan = 65087 - NormZero;
// How far ":AUTO:" accepts a measurement from what it expects, in counts.
constexpr double ReferenceTolerance = 4096;
constexpr double GroundTolerance = 256;
constexpr auto SettleTime = std::chrono::milliseconds(10);
// A block whose transfers keep moving less than one packet is given up: the
// board takes nothing.
constexpr int MaxUploadsWithoutProgress = 8;
// No path is longer; a longer name is not read further.
constexpr size_t MaxName = 4096;

enum class TCalProcedure { Identity, Norm, Auto, File, Unknown };

TCalProcedure ProcedureOf(const std::string& name) {
  if (name == ":AUTO:") return TCalProcedure::Auto;
  if (name == ":NORM:") return TCalProcedure::Norm;
  if (name == ":1TO1:" || name == ":NONE:") return TCalProcedure::Identity;
  return name.starts_with(':') ? TCalProcedure::Unknown : TCalProcedure::File;
}

// A caller's zero-terminated name, read in pieces that end at page
// boundaries, so a name that ends just before memory the caller cannot read
// is still read whole.
std::string NameFromCaller(const char* callerName) {
  constexpr uintptr_t Page = 4096;  // divides every page size
  if (callerName == nullptr) throw ResultError(ERROR_INTERNAL_ERROR);
  std::string name;
  char piece[Page];
  for (auto at = reinterpret_cast<uintptr_t>(callerName); name.size() <= MaxName;) {
    const size_t n = Page - at % Page;
    if (!win::CopyFromCaller(piece, reinterpret_cast<const void*>(at), n))
      throw ResultError(ERROR_INTERNAL_ERROR);
    if (const void* nul = std::memchr(piece, 0, n)) {
      name.append(piece, size_t(static_cast<const char*>(nul) - piece));
      return name;
    }
    name.append(piece, n);
    at += n;
  }
  throw ResultError(ERROR_FILENAME_EXCED_RANGE);
}

// Rounded half to even; rounded results below 1 become 0 and above 65534
// become 65535.
uint16_t CalEntry(double v) {
  const double r = std::nearbyint(v);
  if (r < 1) return 0;
  if (r > 65534) return 65535;
  return uint16_t(r);
}

TCalTable IdentityTable() {
  TCalTable t(TableEntries);
  for (uint32_t i = 0; i < TableEntries; ++i) t[i] = uint16_t(i);
  return t;
}

TCalTable NormTable(double R) {
  TCalTable t(TableEntries);
  for (uint32_t i = 0; i < TableEntries; ++i) t[i] = CalEntry((i - NormZero) / NormSpan * R);
  return t;
}

// From ground g and reference m as measured through the identity table. The
// bipolar table maps onto the upper half of the count range around 32768.
TCalTable MeasuredTable(double g, double m, double R, bool bipolar) {
  // Only a reference that reads as ground leaves the span without a size;
  // the tolerances let that through for odd reference words.
  if (m == g) throw ResultError(ERROR_INTERNAL_ERROR);
  TCalTable t(TableEntries);
  for (uint32_t i = 0; i < TableEntries; ++i) {
    double v = (i - g) / (m - g) * R;
    if (bipolar) v = (v + 65536) / 2;
    t[i] = CalEntry(v);
  }
  return t;
}

// A table as the file holds it: each entry low byte first.
std::string Encoded(const TCalTable& table) {
  std::string bytes(TableBytes, '\0');
  for (uint32_t i = 0; i < TableEntries; ++i) {
    bytes[2 * i] = char(table[i] & 0xFF);
    bytes[2 * i + 1] = char(table[i] >> 8);
  }
  return bytes;
}

TCalTable Decoded(std::string_view bytes) {
  TCalTable table(TableEntries);
  for (uint32_t i = 0; i < TableEntries; ++i)
    table[i] = uint16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
  return table;
}

}  // namespace

DWORD ReadTableFile(const std::string& path, std::vector<std::vector<uint16_t>>& tables) {
  std::string bytes;
  if (DWORD r = win::ReadRegularFileHead(path.c_str(), 2 * TableBytes, bytes)) return r;
  if (bytes.size() < TableBytes) return ERROR_HANDLE_EOF;
  tables.resize(bytes.size() < 2 * TableBytes ? 1 : 2);
  for (size_t t = 0; t < tables.size(); ++t)
    tables[t] = Decoded(std::string_view(bytes).substr(t * TableBytes, TableBytes));
  return ERROR_SUCCESS;
}

namespace {

// One calibration call on a validated bulk board: the work block, the save
// file and the upload.
class TCalibration {
 public:
  TCalibration(uint32_t Slot, const TDeviceData& d)
      : Slot(Slot), P(QueryUSBSpeed(Slot) == usHigh ? 256 : 32), Work(d.Caps.ConfigBytes, 0) {}

  DWORD CreateSave(const std::string& path) { return Save.Create(path.c_str()); }

  DWORD Identity() {
    const TCalTable t = IdentityTable();
    return TwoPasses({&t, &t}, false);
  }

  DWORD Norm() {
    const TCalTable t = NormTable(Reference());
    return TwoPasses({&t, &t}, false);
  }

  // One table goes where the board's own block points; two take the passes.
  DWORD File(const std::vector<TCalTable>& tables) {
    if (tables.size() == 1) return UploadAndSave(tables[0]);
    return TwoPasses({&tables[0], &tables[1]}, true);
  }

  DWORD Auto() {
    const double R = Reference();
    Work[cbCalMode] = cmBipolarTable;
    Work[0] = 1;  // -10 to +10 V
    for (bool bipolar : {true, false}) {
      if (DWORD r = MeasuredPass(R, bipolar)) return r;
      Work[cbCalMode] = cmUnipolarTable;
      Work[0] = 0;  // 0 to 10 V
    }
    return ERROR_SUCCESS;
  }

 private:
  // Pass 0 fills the bipolar table, pass 1 the unipolar one; a file's two
  // passes also set group 0's range to match.
  DWORD TwoPasses(std::array<const TCalTable*, 2> tables, bool ranges) {
    Work[cbCalMode] = cmBipolarTable;
    if (ranges) Work[0] = 1;
    for (const TCalTable* t : tables) {
      if (DWORD r = WriteConfigBlock(Slot, Work)) return r;
      if (DWORD r = UploadAndSave(*t)) return r;
      Work[cbCalMode] = cmUnipolarTable;
      if (ranges) Work[0] = 0;
    }
    return ERROR_SUCCESS;
  }

  // Measures reference and ground through the identity table and builds the
  // pass's table from them.
  DWORD MeasuredPass(double R, bool bipolar) {
    if (DWORD r = WriteConfigBlock(Slot, Work)) return r;
    if (DWORD r = UploadCalTable(IdentityTable())) return r;
    Work[cbTrigMode] = tmScan;
    Work[cbScanLimits] = 0;
    Work[cbOversample] = uint8_t(std::min<uint32_t>(4 * P - 1, 255));
    Work[cbCalMode] |= cmReference;
    double m = 0;
    if (DWORD r = MeasureCalAverage(m)) return r;
    if (std::abs(m - (bipolar ? (R + 65536) / 2 : R)) > ReferenceTolerance)
      return ERROR_INVALID_DATA;
    std::this_thread::sleep_for(SettleTime);
    Work[cbCalMode] &= uint8_t(~cmReference);
    double g = 0;
    if (DWORD r = MeasureCalAverage(g)) return r;
    if (std::abs(g - (bipolar ? 32768 : 0)) > GroundTolerance) return ERROR_INVALID_DATA;
    std::this_thread::sleep_for(SettleTime);
    return UploadAndSave(MeasuredTable(g, m, R, bipolar));
  }

  DWORD UploadAndSave(const TCalTable& t) {
    if (DWORD r = UploadCalTable(t)) return r;
    return Save.IsOpen() ? Save.Append(Encoded(t)) : ERROR_SUCCESS;
  }

  // Blocks of 4 packets on pipe 2, each committed with request 0xBB. The
  // first block always goes twice. A transfer advances by the whole packets
  // it moved; one that moved less than a packet sends its block again.
  DWORD UploadCalTable(const TCalTable& t) {
    std::vector<uint16_t> block(4 * P);
    uint32_t start = 0;
    bool first = true;
    int idle = 0;
    while (start < TableEntries) {
      const uint32_t n = std::min(TableEntries - start, 4 * P);
      std::copy_n(t.begin() + start, n, block.begin());
      uint32_t moved = 0;
      if (DWORD r = BulkTransfer(Slot, CalPipe, block.data(), n * 2, moved)) return r;
      VendorWriteImpl(Slot, ReqCalCommit, uint16_t(start), uint16_t(n), 0, nullptr);
      const uint32_t advance = moved / 2 / P * P;
      idle = advance == 0 ? idle + 1 : 0;
      if (idle == MaxUploadsWithoutProgress) return ERROR_HANDLE_EOF;
      start = first ? 0 : start + advance;
      first = false;
    }
    return ERROR_SUCCESS;
  }

  // The mean count of one software-started scan of channel 0 with the work
  // block; every conversion counts, the first one too.
  DWORD MeasureCalAverage(double& mean) {
    if (DWORD r = WriteConfigBlock(Slot, Work)) return r;
    TScanBlock block{};
    std::vector<uint16_t> samples;
    uint8_t start = 0;
    uint8_t end = 0;
    uint32_t slot = Slot;
    if (DWORD r = AcquireScan(slot, block, samples, start, end, 0)) return r;
    const size_t n = std::min<size_t>(block[cbOversample] + 1u, samples.size());
    if (n == 0) return ERROR_HANDLE_EOF;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += samples[i];
    mean = sum / double(n);
    return ERROR_SUCCESS;
  }

  // R: the word the board keeps at EEPROM 0x1DF2, or the nominal count when
  // it has none (0 or 0xFFFF) or the read fails.
  double Reference() {
    std::array<uint8_t, 2> word{};
    uint32_t size = uint32_t(word.size());
    if (VendorReadImpl(Slot, identity::ReqEEPROM, identity::CalRefWordAddress, 0, size,
                       word.data()) != 0 ||
        size != word.size())
      return NominalReference;
    const uint16_t R = uint16_t(word[0] | word[1] << 8);
    return R == 0 || R == 0xFFFF ? NominalReference : R;
  }

  const uint32_t Slot;
  const uint32_t P;  // packet size in words: 256 at high speed, else 32
  std::vector<uint8_t> Work;
  win::OutputFile Save;
};

bool HasBulk(const TDeviceData& d) { return d.Caps.bADCBulk; }

DWORD QueryCalSupport(uint32_t Slot) {
  uint8_t answer = 0;
  uint32_t size = 1;
  if (DWORD r = VendorReadImpl(Slot, ReqCalSupport, 0, 0, size, &answer)) return r;
  return size == 1 && answer == CalSupported ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
}

DWORD Calibrate(uint32_t Slot, const TDeviceData& d, const char* CalFileName,
                const char* SaveFileName) {
  if (DWORD r = QueryCalSupport(Slot)) return r;
  const std::string name = NameFromCaller(CalFileName);
  const std::optional<std::string> save =
      SaveFileName ? std::optional(NameFromCaller(SaveFileName)) : std::nullopt;
  TCalibration cal(Slot, d);
  // Nothing changes before the board's block is safely read.
  std::vector<uint8_t> saved(d.Caps.ConfigBytes);
  if (DWORD r = ReadConfigBlock(Slot, saved)) return r;
  const TCalProcedure procedure = ProcedureOf(name);
  // A name refused leaves an existing save file as it was.
  if (procedure == TCalProcedure::Unknown) return ERROR_MOD_NOT_FOUND;
  std::vector<TCalTable> fileTables;
  if (procedure == TCalProcedure::File)
    if (DWORD r = ReadTableFile(name, fileTables)) return r;
  if (save)
    if (DWORD r = cal.CreateSave(*save)) return r;
  TBlockRestore restore(Slot, saved);
  switch (procedure) {
    case TCalProcedure::Identity:
      return cal.Identity();
    case TCalProcedure::Norm:
      return cal.Norm();
    case TCalProcedure::Auto:
      return cal.Auto();
    default:  // a file: an unknown name was refused above
      return cal.File(fileTables);
  }
}

}  // namespace

namespace api {

uint32_t ADC_QueryCal(uint32_t DeviceIndex) {
  return RunExport(DeviceIndex, HasBulk,
                   [&](uint32_t slot, TDeviceData&) { return QueryCalSupport(slot); });
}

uint32_t ADC_SetCal(uint32_t DeviceIndex, const char* CalFileName) {
  return ADC_SetCalAndSave(DeviceIndex, CalFileName, nullptr);
}

uint32_t ADC_SetCalAndSave(uint32_t DeviceIndex, const char* CalFileName,
                           const char* SaveFileName) {
  return RunExport(DeviceIndex, HasBulk, [&](uint32_t slot, TDeviceData& d) {
    return Calibrate(slot, d, CalFileName, SaveFileName);
  });
}

uint32_t ADC_Initialize(uint32_t DeviceIndex, uint8_t* pConfigBuf, uint32_t* ConfigBufSize,
                        const char* CalFileName) {
  return Guarded([&]() -> DWORD {
    if (pConfigBuf != nullptr && LoadFromCaller(ConfigBufSize) != 0)
      if (DWORD r = ADC_SetConfig(DeviceIndex, pConfigBuf, ConfigBufSize)) return r;
    return CalFileName != nullptr ? ADC_SetCal(DeviceIndex, CalFileName) : ERROR_SUCCESS;
  });
}

}  // namespace api
}  // namespace kelbus
