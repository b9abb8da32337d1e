// Kernel object handles and device files. Handle values are never reused in
// a process, so a stale handle fails with ERROR_INVALID_HANDLE instead of
// reaching another object.
#pragma once
#include <memory>

#include "win/base.h"

namespace kelsim {
class DeviceFile;
}

namespace win {

class KEL_PLATFORM_API KernelObject {
 public:
  virtual ~KernelObject();
};

KEL_PLATFORM_API HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// Null for an unknown or closed handle.
KEL_PLATFORM_API std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// The simulated device file behind a handle from CreateFileA/CreateFileW;
// null when the handle is not a device file.
KEL_PLATFORM_API std::shared_ptr<kelsim::DeviceFile> DeviceFileOf(HANDLE handle);

}  // namespace win

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

struct OVERLAPPED;

// Opens a device path through the simulated machine's driver that owns it.
KEL_PLATFORM_API HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                    void* securityAttributes, DWORD creationDisposition,
                                    DWORD flagsAndAttributes, HANDLE templateFile);
// The same with a UTF-16 path; characters outside Latin-1 become '?', which
// no device path contains.
KEL_PLATFORM_API HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                    void* securityAttributes, DWORD creationDisposition,
                                    DWORD flagsAndAttributes, HANDLE templateFile);
KEL_PLATFORM_API BOOL CloseHandle(HANDLE handle);
KEL_PLATFORM_API BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, const void* inBuffer,
                                      DWORD inSize, void* outBuffer, DWORD outSize,
                                      DWORD* bytesReturned, OVERLAPPED* overlapped);
