#include "win/handles.h"

#include <map>
#include <mutex>
#include <span>
#include <string>

#include "kelsim/driver.h"
#include "overlapped_status.h"

namespace win {
namespace {

struct HandleTable {
  std::mutex lock;
  uintptr_t next = 0x100;
  std::map<uintptr_t, std::shared_ptr<KernelObject>> objects;
};

HandleTable& table() {
  static HandleTable* t = new HandleTable;  // outlives every static destructor that may close
  return *t;
}

class DeviceFileObject final : public KernelObject {
 public:
  explicit DeviceFileObject(std::shared_ptr<kelsim::DeviceFile> f) : file(std::move(f)) {}
  std::shared_ptr<kelsim::DeviceFile> file;
};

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
  return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<kelsim::DeviceFile> DeviceFileOf(HANDLE handle) {
  auto object = LookupHandleAs<DeviceFileObject>(handle);
  return object ? object->file : nullptr;
}

}  // namespace win

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, void*, DWORD,
                   DWORD, HANDLE) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<kelsim::DeviceFile> file;
  DWORD error = kelsim::OpenPath(fileName, desiredAccess, shareMode, file);
  if (error != ERROR_SUCCESS || !file) {
    SetLastError(error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return win::InsertHandle(std::make_shared<win::DeviceFileObject>(std::move(file)));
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
    doomed = std::move(it->second);
    t.objects.erase(it);
  }
  return TRUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, const void* inBuffer, DWORD inSize,
                     void* outBuffer, DWORD outSize, DWORD* bytesReturned,
                     OVERLAPPED* overlapped) {
  auto file = win::DeviceFileOf(device);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::span<const uint8_t> in(static_cast<const uint8_t*>(inBuffer), inBuffer ? inSize : 0);
  std::span<uint8_t> out(static_cast<uint8_t*>(outBuffer), outBuffer ? outSize : 0);
  if (overlapped != nullptr) {
    // A request the driver pended reports 997 even if it has completed by now.
    if (win::StartOverlapped(*file, ioControlCode, in, out, overlapped)) {
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
    ULONG_PTR status = win::OverlappedStatus(overlapped);
    if (bytesReturned != nullptr) *bytesReturned = static_cast<DWORD>(overlapped->InternalHigh);
    return win::FinishOverlapped(status);
  }
  uint32_t returned = 0;
  uint32_t error = ERROR_SUCCESS;
  bool ok = file->IoControl(ioControlCode, in, out, returned, error);
  if (bytesReturned != nullptr) *bytesReturned = returned;
  if (!ok) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
