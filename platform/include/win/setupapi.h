// SetupAPI device-interface enumeration, answered from the registered
// drivers (win/driver.h). A device-information set is a snapshot of the present
// interface paths of one class, taken when the set is made.
#pragma once
#include <cstddef>

#include "win/base.h"
#include "win/guid.h"

using CHAR = char;
using WCHAR = char16_t;
using HDEVINFO = void*;
using HWND = void*;

inline constexpr DWORD DIGCF_DEFAULT = 0x01;
inline constexpr DWORD DIGCF_PRESENT = 0x02;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x04;
inline constexpr DWORD DIGCF_PROFILE = 0x08;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;
inline constexpr DWORD SPINT_ACTIVE = 0x1;

// Packed in a 32-bit build, as Windows declares these records there (the
// detail header is then 5 bytes, or 6 for the wide form); naturally aligned
// in a 64-bit build.
#if UINTPTR_MAX == 0xFFFFFFFFu
#pragma pack(push, 1)
#else
#pragma pack(push, 8)
#endif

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

// cbSize must be the size of the header; the path follows the 4-byte cbSize
// field.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  CHAR DevicePath[1];
};

struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];
};
#pragma pack(pop)

inline constexpr bool kSetupApi32 = sizeof(void*) == 4;
static_assert(sizeof(SP_DEVINFO_DATA) == (kSetupApi32 ? 28 : 32));
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == (kSetupApi32 ? 28 : 32));
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, Reserved) == 24);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == (kSetupApi32 ? 5 : 8));
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == (kSetupApi32 ? 6 : 8));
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
