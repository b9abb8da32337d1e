/*
 * Keeps a process-wide table from handle values to shared kernel objects, and implements
 * CreateFile, CloseHandle, DeviceIoControl and CancelIoEx over it. CreateFileA asks the registered
 * drivers for a DeviceFile and wraps it in a FileObject. DeviceIoControl looks the handle up, then
 * either runs a synchronous request that is tracked while it runs, or starts an overlapped one and
 * reports it as pending or finished. Lookups hand out shared_ptr copies, so closing a handle does
 * not destroy an object that a call in progress still uses. CancelIoEx marks matching tracked
 * requests as cancelled and then asks the device to cancel.
 */
#include "win/handles.h"

#include <algorithm>
#include <map>
#include <string>

#include "drivers.h"
#include "overlapped_status.h"
#include "win/driver.h"

namespace win {
namespace {

struct HandleTable {
  std::mutex lock;
  // Values start at 0x100 and step by 4 (0x100, 0x104, ...), so none is null and a closed value is
  // not handed out again.
  uintptr_t next = 0x100;
  std::map<uintptr_t, std::shared_ptr<KernelObject>> objects;
};

HandleTable& table() {
  static HandleTable* t = new HandleTable;  // outlives every static destructor that may close
  return *t;
}

}  // namespace

KernelObject::~KernelObject() = default;

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  HandleTable& t = table();
  std::lock_guard guard(t.lock);
  uintptr_t value = t.next;
  t.next += 4;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  HandleTable& t = table();
  std::lock_guard guard(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  // An unknown or already closed handle gives null.
  return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<FileObject> FileObjectOf(HANDLE handle) { return LookupHandleAs<FileObject>(handle); }

FileObject::FileObject(std::shared_ptr<DeviceFile> file) : file_(std::move(file)) {}

// Only overlapped requests can still be pending here: a request without
// OVERLAPPED holds the object until it returns.
FileObject::~FileObject() { Cancel(nullptr); }

// inProgress_ holds pointers to requests that live on the caller's stack. Each request must be
// forgotten before it goes out of scope, or Cancel would touch a dead request.
void FileObject::Track(IoRequest& request) {
  std::lock_guard guard(lock_);
  inProgress_.push_back(&request);
}

void FileObject::Forget(const IoRequest& request) {
  std::lock_guard guard(lock_);
  // The request must have been tracked, and tracked exactly once.
  inProgress_.erase(std::find(inProgress_.begin(), inProgress_.end(), &request));
}

BOOL FileObject::IoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out,
                           DWORD* returned) {
  IoRequest request;
  // The request is tracked before the driver runs, so a Cancel from another thread can reach it
  // while it runs.
  Track(request);
  DWORD count = 0;
  DWORD error = ERROR_SUCCESS;
  const bool ok = file_->IoControl(code, in, out, count, error, request);
  Forget(request);
  // The count is passed back even on failure; the last error is set only when the request fails.
  if (returned != nullptr) *returned = count;
  if (ok) return TRUE;
  SetLastError(error);
  return FALSE;
}

bool FileObject::Cancel(const OVERLAPPED* overlapped) {
  bool any = false;
  {
    std::lock_guard guard(lock_);
    for (IoRequest* r : inProgress_) {
      // A null `overlapped` matches every tracked request, as it does in the destructor.
      if (overlapped != nullptr && r->overlapped_ != overlapped) continue;
      r->cancelled_.store(true, std::memory_order_release);
      any = true;
    }
  }
  // CancelIo runs after lock_ is released, so a request that finishes meanwhile can still reach
  // Forget.
  if (any) file_->CancelIo();
  return any;
}

}  // namespace win

// Security, creation, flags and the template are ignored. Every name goes to the drivers, so a
// path that no driver owns fails with ERROR_FILE_NOT_FOUND.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, void*, DWORD,
                   DWORD, HANDLE) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<win::DeviceFile> file;
  DWORD error = win::OpenDevicePath(fileName, desiredAccess, shareMode, file);
  // A driver that reports success but gives no file is turned into ERROR_GEN_FAILURE.
  if (error != ERROR_SUCCESS || !file) {
    SetLastError(error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return win::InsertHandle(std::make_shared<win::FileObject>(std::move(file)));
}

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, void* security,
                   DWORD creation, DWORD flags, HANDLE templateFile) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string narrow;
  for (; *fileName != 0; ++fileName)
    narrow.push_back(*fileName < 0x100 ? static_cast<char>(*fileName) : '?');
  return CreateFileA(narrow.c_str(), desiredAccess, shareMode, security, creation, flags,
                     templateFile);
}

BOOL CloseHandle(HANDLE handle) {
  std::shared_ptr<win::KernelObject> doomed;  // destroyed outside the table lock
  {
    win::HandleTable& t = win::table();
    std::lock_guard guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // The object is moved out under the lock and destroyed when `doomed` leaves scope, so a
    // FileObject's destructor (which cancels its requests) runs without holding the table lock.
    doomed = std::move(it->second);
    t.objects.erase(it);
  }
  return TRUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, const void* inBuffer, DWORD inSize,
                     void* outBuffer, DWORD outSize, DWORD* bytesReturned,
                     OVERLAPPED* overlapped) {
  auto file = win::FileObjectOf(device);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A null buffer with a non-zero size is refused before any driver sees it.
  if ((inBuffer == nullptr && inSize != 0) || (outBuffer == nullptr && outSize != 0)) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  std::span<const BYTE> in(static_cast<const BYTE*>(inBuffer), inSize);
  std::span<BYTE> out(static_cast<BYTE*>(outBuffer), outSize);
  if (overlapped == nullptr) return file->IoControl(ioControlCode, in, out, bytesReturned);
  // A request the driver pended reports 997 even if it has completed by now.
  if (file->StartOverlapped(ioControlCode, in, out, overlapped)) {
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  // The request finished without pending, so its status and byte count are read back from the
  // OVERLAPPED.
  ULONG_PTR status = win::OverlappedStatus(overlapped);
  if (bytesReturned != nullptr) *bytesReturned = static_cast<DWORD>(overlapped->InternalHigh);
  return win::FinishOverlapped(status);
}

BOOL CancelIoEx(HANDLE file, OVERLAPPED* overlapped) {
  auto object = win::FileObjectOf(file);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A null `overlapped` cancels every tracked request of the handle; when nothing matches, the
  // call fails with ERROR_NOT_FOUND.
  if (!object->Cancel(overlapped)) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}
