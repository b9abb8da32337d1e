// Kernel object handles and device files. Handle values are never reused in
// a process, so a stale handle fails with ERROR_INVALID_HANDLE instead of
// reaching another object.
#pragma once
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "win/base.h"

struct OVERLAPPED;

namespace win {

class DeviceFile;
class IoRequest;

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

// An open device file, the object behind a handle from CreateFileA. It keeps
// the requests in progress on the file, so CancelIoEx can end them; when the
// object goes (its last handle closed, nothing in progress holding it), the
// requests still pending on it are cancelled, as a file's cleanup does.
class KEL_PLATFORM_API FileObject final : public KernelObject,
                                          public std::enable_shared_from_this<FileObject> {
 public:
  explicit FileObject(std::shared_ptr<DeviceFile> file);
  ~FileObject() override;
  // A request without OVERLAPPED: TRUE, or FALSE with the driver's error as
  // the thread's last error.
  BOOL IoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out, DWORD* returned);
  // An overlapped request; true when the driver left it pending. Its outcome
  // is in the OVERLAPPED record (see win/overlapped.h).
  bool StartOverlapped(DWORD code, std::span<const BYTE> in, std::span<BYTE> out,
                       OVERLAPPED* overlapped);
  // Marks the requests in progress cancelled (all of them, or the one of
  // `overlapped`) and has the driver end them; false when there was none.
  bool Cancel(const OVERLAPPED* overlapped);

 private:
  void Track(IoRequest& request);
  void Forget(const IoRequest& request);

  std::shared_ptr<DeviceFile> file_;
  std::mutex lock_;
  std::vector<IoRequest*> inProgress_;
};

// The device file behind a handle from CreateFileA/CreateFileW; null when
// the handle is not a device file.
KEL_PLATFORM_API std::shared_ptr<FileObject> FileObjectOf(HANDLE handle);

}  // namespace win

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

// Opens a device path through the registered driver that owns it.
KEL_PLATFORM_API HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                    void* securityAttributes, DWORD creationDisposition,
                                    DWORD flagsAndAttributes, HANDLE templateFile);
// The same with a UTF-16 path; characters outside Latin-1 become '?', which
// no device path contains.
KEL_PLATFORM_API HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                    void* securityAttributes, DWORD creationDisposition,
                                    DWORD flagsAndAttributes, HANDLE templateFile);
KEL_PLATFORM_API BOOL CloseHandle(HANDLE handle);
// A null buffer with a non-zero size fails with ERROR_NOACCESS, as the
// buffer could not be reached.
KEL_PLATFORM_API BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, const void* inBuffer,
                                      DWORD inSize, void* outBuffer, DWORD outSize,
                                      DWORD* bytesReturned, OVERLAPPED* overlapped);
// Ends requests pending on a device file with ERROR_OPERATION_ABORTED: with a
// null OVERLAPPED every request in progress on the file (overlapped or not,
// and the WinUSB pipe requests made through an interface on it), else the
// one of that record. FALSE with ERROR_NOT_FOUND when none was in progress.
KEL_PLATFORM_API BOOL CancelIoEx(HANDLE file, OVERLAPPED* overlapped);
