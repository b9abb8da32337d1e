// SetupAPI device-interface enumeration, answered from the simulated
// machine's drivers. A device-information set is a snapshot of the present
// interface paths of one class, taken when the set is made.
#pragma once
#include <cstddef>

#include "kelsim/driver.h"
#include "win/base.h"

using CHAR = char;
using WCHAR = char16_t;
using HDEVINFO = void*;
using HWND = void*;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
  operator kelsim::Guid() const {
    return {Data1, Data2, Data3, {Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5],
                                  Data4[6], Data4[7]}};
  }
};
static_assert(sizeof(GUID) == 16);

inline constexpr DWORD DIGCF_DEFAULT = 0x01;
inline constexpr DWORD DIGCF_PRESENT = 0x02;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x04;
inline constexpr DWORD DIGCF_PROFILE = 0x08;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;
inline constexpr DWORD SPINT_ACTIVE = 0x1;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};

// cbSize must be the size of the header (8 in a 64-bit build); the path
// follows the 4-byte cbSize field.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  CHAR DevicePath[1];
};

struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == 4);
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4);

KEL_PLATFORM_API HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator,
                                               HWND hwndParent, DWORD flags);
KEL_PLATFORM_API HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator,
                                               HWND hwndParent, DWORD flags);
KEL_PLATFORM_API BOOL SetupDiEnumDeviceInterfaces(HDEVINFO deviceInfoSet,
                                                  SP_DEVINFO_DATA* deviceInfoData,
                                                  const GUID* interfaceClassGuid,
                                                  DWORD memberIndex,
                                                  SP_DEVICE_INTERFACE_DATA* deviceInterfaceData);
KEL_PLATFORM_API BOOL SetupDiGetDeviceInterfaceDetailA(
    HDEVINFO deviceInfoSet, SP_DEVICE_INTERFACE_DATA* deviceInterfaceData,
    SP_DEVICE_INTERFACE_DETAIL_DATA_A* deviceInterfaceDetailData,
    DWORD deviceInterfaceDetailDataSize, DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfoData);
KEL_PLATFORM_API BOOL SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO deviceInfoSet, SP_DEVICE_INTERFACE_DATA* deviceInterfaceData,
    SP_DEVICE_INTERFACE_DETAIL_DATA_W* deviceInterfaceDetailData,
    DWORD deviceInterfaceDetailDataSize, DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfoData);
KEL_PLATFORM_API BOOL SetupDiDestroyDeviceInfoList(HDEVINFO deviceInfoSet);
