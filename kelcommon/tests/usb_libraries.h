// Test bed of the routines Kelbus and Kelguard share: each test runs once per
// library, through that library's exports, against boards of its own on the
// simulated USB bus. A row of kLibraries names the library, the boards it
// drives and what it does its own way (the names of some exports, the result of
// a short serial-number read, its product-ID and name queries). The library is
// loaded by name (kelsim/loaded_library.h) after the test has plugged its
// boards, as each scans once when it is loaded, and unloaded at the end.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "kelbus.h"
#include "kelguard.h"
#include "kelsim/loaded_library.h"
#include "kelsim/storage_board.h"
#include "kelsim/testing.h"
#include "kelsim/usb.h"
#include "result_code.h"
#include "win/base.h"

namespace kelcommon_test {

using BoardPtr = std::shared_ptr<kelsim::UsbBoard>;
using kelsim::Fault;
using kelsim::LogEntry;
using kelsim::RequestKind;
using kelsim::SetupPacket;
using kelsim::testing::Controls;
using kelsim::testing::ControlSetups;
using kelsim::testing::FaultOn;
using kelsim::testing::In;
using kelsim::testing::Out;

// The exports the two libraries name differently take the same arguments.
static_assert(std::is_same_v<decltype(&::GetDeviceSerialNumber), decltype(&::QuerySerialNumber)>);
static_assert(std::is_same_v<decltype(&::Kelbus_CloseDevice), decltype(&::Kelguard_CloseDevice)>);
static_assert(std::is_same_v<decltype(&::Kelbus_ResetChip), decltype(&::Kelguard_ResetChip)>);

struct Library;

// The shared exports of one library, bound by the names its row gives.
struct IdentityCalls {
  const Library* library = nullptr;
  decltype(&::GetDeviceSerialNumber) SerialNumber = nullptr;
  decltype(&::GetDeviceBySerialNumber) GetDeviceBySerialNumber = nullptr;
  decltype(&::GetDeviceByEEPROMByte) GetDeviceByEEPROMByte = nullptr;
  decltype(&::GetDeviceByEEPROMData) GetDeviceByEEPROMData = nullptr;
  decltype(&::CustomEEPROMRead) CustomEEPROMRead = nullptr;
  decltype(&::CustomEEPROMWrite) CustomEEPROMWrite = nullptr;
  decltype(&::Kelbus_CloseDevice) CloseDevice = nullptr;
  decltype(&::Kelbus_ResetChip) ResetChip = nullptr;

  template <class Bind>
  void BindAll(Bind&& bind);
};

using LoadedLibrary = kelsim::testing::SimulatedLibraryTest<IdentityCalls>;

struct Library {
  const char* name;  // the last part of the test's name
  const char* path;
  // The products plugged, in this order, by a test of that many boards.
  std::array<uint16_t, 4> boards;
  DWORD shortSerialRead;  // a serial-number read the board answers short
  // The exports of their own names.
  const char* serialNumber;
  const char* closeDevice;
  const char* resetChip;
  // The slot's product ID through the library's own query (the export of
  // that name), and its result.
  const char* pidQuery;
  DWORD (*queryPID)(void* query, uint32_t slot, uint32_t* pid);
  // Where the library has one, its export that tells the slots that open
  // (a bit each).
  const char* openSlots;
  // The product name through the library's own query (the export of that
  // name): *size in the room at name, out the name's length.
  const char* nameQuery;
  DWORD (*queryName)(void* query, uint32_t slot, uint32_t* size, char* name);
};

template <class Bind>
void IdentityCalls::BindAll(Bind&& bind) {
  bind(SerialNumber, library->serialNumber);
  bind(GetDeviceBySerialNumber, "GetDeviceBySerialNumber");
  bind(GetDeviceByEEPROMByte, "GetDeviceByEEPROMByte");
  bind(GetDeviceByEEPROMData, "GetDeviceByEEPROMData");
  bind(CustomEEPROMRead, "CustomEEPROMRead");
  bind(CustomEEPROMWrite, "CustomEEPROMWrite");
  bind(CloseDevice, library->closeDevice);
  bind(ResetChip, library->resetChip);
}

inline const Library kKelbus{
    .name = "Kelbus",
    .path = KELBUS_LIBRARY,
    .boards = {0x8002, 0x8040, 0x8002, 0x8006},
    .shortSerialRead = ERROR_HANDLE_EOF,
    .serialNumber = "GetDeviceSerialNumber",
    .closeDevice = "Kelbus_CloseDevice",
    .resetChip = "Kelbus_ResetChip",
    .pidQuery = "QueryDeviceInfo",
    .queryPID =
        [](void* query, uint32_t slot, uint32_t* pid) {
          return reinterpret_cast<decltype(&::QueryDeviceInfo)>(query)(slot, pid, nullptr, nullptr,
                                                                        nullptr, nullptr);
        },
    .openSlots = "GetDevices",
    .nameQuery = "QueryDeviceInfo",
    .queryName =
        [](void* query, uint32_t slot, uint32_t* size, char* name) {
          return reinterpret_cast<decltype(&::QueryDeviceInfo)>(query)(slot, nullptr, size, name,
                                                                        nullptr, nullptr);
        },
};

inline const Library kKelguard{
    .name = "Kelguard",
    .path = KELGUARD_LIBRARY,
    .boards = {0x8080, 0x8081, 0x8080, 0x8080},
    .shortSerialRead = ERROR_INVALID_DATA,
    .serialNumber = "QuerySerialNumber",
    .closeDevice = "Kelguard_CloseDevice",
    .resetChip = "Kelguard_ResetChip",
    .pidQuery = "QueryCardID",
    .queryPID =
        [](void* query, uint32_t slot, uint32_t* pid) {
          return reinterpret_cast<decltype(&::QueryCardID)>(query)(slot, pid);
        },
    .openSlots = nullptr,
    .nameQuery = "QueryCardName",
    .queryName =
        [](void* query, uint32_t slot, uint32_t* size, char* name) {
          return reinterpret_cast<decltype(&::QueryCardName)>(query)(slot, size, name);
        },
};

inline const std::array<const Library*, 2> kLibraries{&kKelbus, &kKelguard};

// The name a test of one library ends in.
inline void PrintTo(const Library* library, std::ostream* os) { *os << library->name; }

// A case of a table (with a `what`) for one library.
template <class Case>
struct LibraryCase {
  const Library* library;
  Case c;
};

template <class Case>
void PrintTo(const LibraryCase<Case>& param, std::ostream* os) {
  *os << param.library->name << ", " << param.c.what;
}

// Every case of the table for every library, the parameters of a suite.
template <class Case, size_t N>
std::vector<LibraryCase<Case>> EveryLibraryWith(const Case (&cases)[N]) {
  std::vector<LibraryCase<Case>> params;
  for (const Library* library : kLibraries)
    for (const Case& c : cases) params.push_back({library, c});
  return params;
}

inline const Library& LibraryOf(const Library* library) { return *library; }
template <class Case>
const Library& LibraryOf(const LibraryCase<Case>& param) {
  return *param.library;
}

// Param is the library, or the library and a case.
template <class Param>
class UsbLibraryTest : public LoadedLibrary, public ::testing::WithParamInterface<Param> {
 protected:
  UsbLibraryTest() : LoadedLibrary(LibraryOf(this->GetParam()).path) { k.library = &Lib(); }

  static const Library& Lib() { return LibraryOf(UsbLibraryTest::GetParam()); }

  // Plugs the first `count` of the library's boards, loads the library, sees
  // each board in its slot, and forgets the requests of the scan.
  std::vector<BoardPtr> LoadWith(size_t count) {
    std::vector<BoardPtr> boards;
    for (size_t i = 0; i < count; ++i)
      boards.push_back(bus.Plug({.pid = Lib().boards[i], .transport = kelsim::Transport::CyUsb3}));
    Load();
    for (uint32_t slot = 0; slot < count; ++slot) {
      uint32_t pid = 0;
      EXPECT_EQ(QueryPID(slot, &pid), 0u) << "slot " << slot;
      EXPECT_EQ(pid, Lib().boards[slot]) << "slot " << slot;
      boards[slot]->ClearLog();
    }
    return boards;
  }
  BoardPtr LoadWithOne() { return LoadWith(1)[0]; }

  DWORD QueryPID(uint32_t slot, uint32_t* pid) const {
    void* query = this->Symbol(Lib().pidQuery);
    EXPECT_NE(query, nullptr) << Lib().pidQuery;
    return query == nullptr ? ERROR_PROC_NOT_FOUND : Lib().queryPID(query, slot, pid);
  }

  DWORD QueryName(uint32_t slot, uint32_t* size, char* name) const {
    void* query = this->Symbol(Lib().nameQuery);
    EXPECT_NE(query, nullptr) << Lib().nameQuery;
    return query == nullptr ? ERROR_PROC_NOT_FOUND : Lib().queryName(query, slot, size, name);
  }

  // The slots that open, a bit each; nothing where the library has no call
  // that tells.
  std::optional<uint32_t> OpenSlots() const {
    if (Lib().openSlots == nullptr) return std::nullopt;
    auto openSlots = reinterpret_cast<decltype(&::GetDevices)>(this->Symbol(Lib().openSlots));
    EXPECT_NE(openSlots, nullptr) << Lib().openSlots;
    return openSlots == nullptr ? 0 : openSlots();
  }

  static std::shared_ptr<kelsim::EepromModel> Eeprom(const BoardPtr& b) {
    return b->Model<kelsim::EepromModel>();
  }

  kelsim::Bus& bus = kelsim::Bus::Instance();
};

}  // namespace kelcommon_test
