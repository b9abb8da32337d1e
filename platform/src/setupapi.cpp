/*
 * Emulates SetupAPI device-interface enumeration for a single interface class. SetupDiGetClassDevs
 * builds a DeviceInfoSet holding the class GUID and the interface paths listed by
 * win::EnumInterfacePaths, and returns it as a handle. SetupDiEnumDeviceInterfaces fills an
 * interface-data record for one member index and stores index+1 in Reserved. The detail calls use
 * that Reserved value to find the member's path and copy it out as a terminated string.
 * SetupDiDestroyDeviceInfoList closes the handle only when it names a DeviceInfoSet.
 */
#include "win/setupapi.h"

#include <cstring>
#include <string>
#include <vector>

#include "drivers.h"
#include "win/handles.h"

namespace {

// The path list is fixed when the set is made, so member indices stay stable for the life of the
// handle and later devices are not seen.
class DeviceInfoSet final : public win::KernelObject {
 public:
  DeviceInfoSet(GUID g, std::vector<std::string> p) : guid(g), paths(std::move(p)) {}
  const GUID guid;
  const std::vector<std::string> paths;
};

// Sets the thread's last error and returns FALSE, so each failure path fits in one statement.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Only interface sets of one class are made; an enumerator filter is refused
// rather than ignored.
HDEVINFO MakeSet(const GUID* classGuid, bool hasEnumerator, DWORD flags) {
  // Besides a null GUID and an enumerator, a call without DIGCF_DEVICEINTERFACE is refused,
  // because this set holds only interfaces.
  if (classGuid == nullptr || hasEnumerator || (flags & DIGCF_DEVICEINTERFACE) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return win::InsertHandle(
      std::make_shared<DeviceInfoSet>(*classGuid, win::EnumInterfacePaths(*classGuid)));
}

// The path of the member an interface-data record was filled for, or null.
const std::string* MemberPath(const DeviceInfoSet& set, const SP_DEVICE_INTERFACE_DATA* data) {
  // Reserved is 0 in any record that enumeration did not fill, because enumeration stores index+1.
  // For example, member 0 is stored as 1 and maps back to paths[0].
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
      data->Reserved > set.paths.size())
    return nullptr;
  return &set.paths[data->Reserved - 1];
}

template <class Char>
std::vector<Char> Terminated(const std::string& path) {
  // Each byte of the path is widened to one Char. No multibyte decoding is done for the wide
  // variant.
  std::vector<Char> text(path.begin(), path.end());
  text.push_back(0);
  return text;
}

// Windows' size protocol: the required size is reported whenever the member
// is valid; without a buffer the call fails with ERROR_INSUFFICIENT_BUFFER.
template <class Detail, class Char>
BOOL GetDetail(HDEVINFO setHandle, SP_DEVICE_INTERFACE_DATA* data, Detail* detail, DWORD size,
               DWORD* required, SP_DEVINFO_DATA* info) {
  auto set = win::LookupHandleAs<DeviceInfoSet>(setHandle);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  const std::string* path = MemberPath(*set, data);
  if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::vector<Char> text = Terminated<Char>(*path);
  const size_t bytes = text.size() * sizeof(Char);
  // Example: a 10-character path with WCHAR takes 11 chars, or 22 bytes, after DevicePath's offset
  // of 4, so need is 26.
  const auto need = static_cast<DWORD>(offsetof(Detail, DevicePath) + bytes);
  if (required != nullptr) *required = need;
  // A null buffer with size 0 is the size query. It still fails, but *required has already been
  // set.
  if (detail == nullptr) return Fail(size == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
  // cbSize must equal the fixed struct size, not the full size with the path, while size must
  // cover both.
  if (size < sizeof(Detail) || detail->cbSize != sizeof(Detail)) return Fail(ERROR_INVALID_USER_BUFFER);
  if (size < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (info != nullptr) {
    if (info->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    info->ClassGuid = data->InterfaceClassGuid;
    // DevInst receives the member's zero-based index.
    info->DevInst = static_cast<DWORD>(data->Reserved - 1);
  }
  // The caller's buffer holds `size` bytes; the path runs past DevicePath[1].
  std::memcpy(reinterpret_cast<uint8_t*>(detail) + offsetof(Detail, DevicePath), text.data(), bytes);
  return TRUE;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND, DWORD flags) {
  return MakeSet(classGuid, enumerator != nullptr, flags);
}

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND, DWORD flags) {
  return MakeSet(classGuid, enumerator != nullptr, flags);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO setHandle, SP_DEVINFO_DATA* deviceInfoData,
                                 const GUID* interfaceClassGuid, DWORD memberIndex,
                                 SP_DEVICE_INTERFACE_DATA* data) {
  auto set = win::LookupHandleAs<DeviceInfoSet>(setHandle);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  if (interfaceClassGuid == nullptr || deviceInfoData != nullptr || data == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
  // A GUID other than the set's is reported like the end of the list, so enumeration loops stop
  // cleanly.
  if (*interfaceClassGuid != set->guid || memberIndex >= set->paths.size())
    return Fail(ERROR_NO_MORE_ITEMS);
  data->InterfaceClassGuid = *interfaceClassGuid;
  data->Flags = SPINT_ACTIVE;
  // The value is widened before adding 1, so even the largest DWORD index cannot wrap to the 0
  // that marks an unfilled record.
  data->Reserved = ULONG_PTR{memberIndex} + 1;
  return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD size,
                                      DWORD* required, SP_DEVINFO_DATA* info) {
  return GetDetail<SP_DEVICE_INTERFACE_DETAIL_DATA_A, CHAR>(set, data, detail, size, required, info);
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD size,
                                      DWORD* required, SP_DEVINFO_DATA* info) {
  return GetDetail<SP_DEVICE_INTERFACE_DETAIL_DATA_W, WCHAR>(set, data, detail, size, required, info);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO setHandle) {
  if (!win::LookupHandleAs<DeviceInfoSet>(setHandle)) return Fail(ERROR_INVALID_HANDLE);
  // The type is checked first, so this call cannot close handles of other kinds.
  return CloseHandle(setHandle);
}
