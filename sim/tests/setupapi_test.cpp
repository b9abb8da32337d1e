// SetupDi enumeration of the simulated bus, both character sets.
#include "win/setupapi.h"

#include <cstring>

#include "kelsim/portio.h"
#include "sim_fixture.h"

namespace {

using namespace simtest;
using kelsim::Transport;

// The interface classes by the numbers the drivers give them: the libraries
// and the simulated drivers share their names, so a number gone wrong there
// shows only here.
constexpr GUID kCyUsb{0xD52D27E3, 0xCF76, 0x25EB, {0x72, 0xEA, 0x59, 0x6F, 0x22, 0x34, 0xC0, 0xE1}};
constexpr GUID kWinUsb{0x88D87F5A, 0xEA16, 0x93FC, {0x21, 0x65, 0x39, 0xC9, 0x1C, 0x36, 0xC9, 0x6E}};
constexpr GUID kLoader{
    0xAE18AA60, 0x7F6A, 0x11D4, {0x97, 0xDD, 0x00, 0x01, 0x02, 0x29, 0xB9, 0x59}};
constexpr GUID kCard{0xE77894A2, 0x697F, 0x11D0, {0x95, 0x8E, 0xAF, 0x1F, 0xDA, 0xDB, 0x2F, 0x1B}};
constexpr DWORD kFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
// The detail header sizes of this build (5 and 6 in a 32-bit build, 8 and 8
// in a 64-bit one), and of the other build, which is refused.
constexpr DWORD kHeaderA = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
constexpr DWORD kHeaderW = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
// Derived from this build's header size: where kHeaderA is 8 the refused size is 5, and where it
// is 5 the refused size is 8; kOtherHeaderW works the same way with 6 and 8.
constexpr DWORD kOtherHeaderA = kHeaderA == 8 ? 5 : 8;
constexpr DWORD kOtherHeaderW = kHeaderW == 8 ? 6 : 8;

// Adds nothing to BusTest, so each case starts and ends on a machine that ResetMachine has
// emptied.
class SetupDiTest : public BusTest {};

// cbSize must be set before the call. The struct comes back even when the call fails, so callers
// must test ok before using it. ok is written on every call, which lets a caller that set it to
// TRUE see a failure.
SP_DEVICE_INTERFACE_DATA Member(HDEVINFO set, const GUID& guid, DWORD index, BOOL& ok) {
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  ok = SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data);
  return data;
}

// The library's loop: size query, then the detail with the header size in cbSize.
std::vector<std::string> PathsA(const GUID& guid) {
  std::vector<std::string> paths;
  HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, kFlags);
  EXPECT_NE(set, INVALID_HANDLE_VALUE);
  BOOL ok = TRUE;
  // The index climbs until enumeration fails, so a class with no members yields an empty vector
  // rather than an error.
  for (DWORD i = 0;; ++i) {
    SP_DEVICE_INTERFACE_DATA data = Member(set, guid, i, ok);
    if (!ok) break;
    DWORD size = 0;
    // The size query passes no buffer and must fail with ERROR_INSUFFICIENT_BUFFER while still
    // writing the required size.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<uint8_t> buffer(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr));
    // The path starts at offset 4, just past the DWORD cbSize, even in a 64-bit build whose header
    // size is 8.
    paths.emplace_back(reinterpret_cast<const char*>(buffer.data() + 4));
    // The required size counts the 4-byte cbSize, the path and its terminator, not the header
    // size: a 20-character path needs 25 bytes in either build.
    EXPECT_EQ(size, 4 + paths.back().size() + 1);
  }
  // Enumeration must end with ERROR_NO_MORE_ITEMS and not with some other failure.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  return paths;
}

TEST_F(SetupDiTest, EnumerationListsEachClassInPlugOrder) {
  // Boards on the default transport and on CyUsb2 both fall under the CyUSB class and list in plug
  // order. The Loader, WinUsb and port-card interfaces each have their own class.
  auto a = bus().Plug({.pid = 0x8040});
  auto w = bus().Plug({.pid = 0x8045, .transport = Transport::WinUsb});
  auto b = bus().Plug({.pid = 0x8001, .transport = Transport::CyUsb2});
  auto bare = bus().Plug({.pid = 0x8001, .transport = Transport::Loader});
  const int card = kelsim::portio::AddCard(0x0E50, 0x300);
  EXPECT_EQ(PathsA(kCyUsb), (std::vector<std::string>{a->Path(), b->Path()}));
  EXPECT_EQ(PathsA(kWinUsb), std::vector<std::string>{w->Path()});
  EXPECT_EQ(PathsA(kLoader), std::vector<std::string>{bare->Path()});
  EXPECT_EQ(PathsA(kCard), std::vector<std::string>{kelsim::portio::CardPath(card)});
  // After a reset, a fresh set for the class finds nothing.
  bus().Reset();
  EXPECT_TRUE(PathsA(kCyUsb).empty());
}

TEST_F(SetupDiTest, SetIsASnapshotAndAnsweresOnlyItsClass) {
  auto a = bus().Plug({});
  HDEVINFO set = SetupDiGetClassDevsA(&kCyUsb, nullptr, nullptr, kFlags);
  // This board is plugged after the set was made, so the set must not show it: index 1 stays past
  // the end.
  bus().Plug({.pid = 0x8041});
  BOOL ok = FALSE;
  Member(set, kCyUsb, 0, ok);
  EXPECT_TRUE(ok);
  Member(set, kCyUsb, 1, ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  // Asking this set for a class it was not made for gives no items rather than an error of another
  // kind.
  Member(set, kWinUsb, 0, ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  // A destroyed set handle is no longer recognised, so a second destroy fails.
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SetupDiTest, DetailSizeProtocolA) {
  auto board = bus().Plug({});
  const std::string path = board->Path();
  HDEVINFO set = SetupDiGetClassDevsA(&kCyUsb, nullptr, nullptr, kFlags);
  BOOL ok = FALSE;
  SP_DEVICE_INTERFACE_DATA data = Member(set, kCyUsb, 0, ok);
  ASSERT_TRUE(ok);
  // The ANSI detail needs the 4-byte cbSize, the path and one terminator byte.
  const DWORD need = static_cast<DWORD>(4 + path.size() + 1);
  // The 8 spare bytes filled with 0xEE let the check on buffer[need] catch a write past the size
  // given.
  std::vector<uint8_t> buffer(need + 8, 0xEE);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
  struct Case {
    DWORD cbSize, size, error;
  } cases[] = {
      {kOtherHeaderA, need, ERROR_INVALID_USER_BUFFER},
      {6, need, ERROR_INVALID_USER_BUFFER},
      {kHeaderA, need - 1, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    detail->cbSize = c.cbSize;
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, c.size, &required, nullptr));
    EXPECT_EQ(GetLastError(), c.error) << c.cbSize << " " << c.size;
    EXPECT_EQ(required, need);
  }
  detail->cbSize = kHeaderA;
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, nullptr));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data() + 4)), path);
  EXPECT_EQ(buffer[need], 0xEE);
  // The set identifies a member by its Reserved field, so a copy with that field changed is
  // rejected as an invalid parameter.
  SP_DEVICE_INTERFACE_DATA stale = data;
  stale.Reserved = 7;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &stale, detail, need, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupDiTest, DetailSizeProtocolW) {
  auto board = bus().Plug({.transport = Transport::WinUsb});
  const std::string path = board->Path();
  HDEVINFO set = SetupDiGetClassDevsW(&kWinUsb, nullptr, nullptr, kFlags);
  BOOL ok = FALSE;
  SP_DEVICE_INTERFACE_DATA data = Member(set, kWinUsb, 0, ok);
  ASSERT_TRUE(ok);
  DWORD need = 0;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &need, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The wide detail is two bytes per character plus a two-byte terminator after the 4-byte cbSize:
  // a 20-character path needs 46 bytes.
  EXPECT_EQ(need, 4 + 2 * (path.size() + 1));
  std::vector<uint8_t> buffer(need);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
  detail->cbSize = kOtherHeaderW;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, need, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  detail->cbSize = kHeaderW;
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, need, nullptr, nullptr));
  // Copies the raw UTF-16 bytes, terminator included, then compares them with the narrow path
  // widened one character at a time.
  std::u16string wide((path.size() + 1), u'\0');
  std::memcpy(wide.data(), buffer.data() + 4, wide.size() * 2);
  EXPECT_EQ(wide, std::u16string(path.begin(), path.end()) + u'\0');

  // The wide path from the detail must open the board through CreateFileW.
  Handle h(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr));
  EXPECT_TRUE(h.valid());
  // This path differs from the working one only at index 4, so the failure comes from that single
  // character.
  std::u16string other = wide;
  other[4] = u'\u0416';  // not Latin-1: names no path
  Handle none(CreateFileW(other.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupDiTest, SetsOtherThanOneInterfaceClassAreRefused) {
  // A null class, flags without DIGCF_DEVICEINTERFACE, and an enumerator string are all refused
  // with INVALID_HANDLE_VALUE.
  EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, kFlags), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetupDiGetClassDevsA(&kCyUsb, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
  EXPECT_EQ(SetupDiGetClassDevsA(&kCyUsb, "USB", nullptr, kFlags), INVALID_HANDLE_VALUE);
  // ok starts TRUE so the check proves that Member cleared it.
  BOOL ok = TRUE;
  Member(INVALID_HANDLE_VALUE, kCyUsb, 0, ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
