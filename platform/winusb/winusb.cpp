// The WinUSB stand-in: interface handles over WinUSB device files. Every
// operation is one request on the device file (win/winusb_driver.h), made
// through the platform's file object, so CancelIoEx on the file ends a pipe
// request in progress. Every failure leaves its Windows error as the
// thread's last error.
#include <algorithm>
#include <type_traits>

#include "win/winusb.h"
#include "win/winusb_driver.h"

namespace {

// An interface keeps its file open, as WinUSB keeps a reference to it.
class InterfaceObject final : public win::KernelObject {
 public:
  explicit InterfaceObject(std::shared_ptr<win::FileObject> f) : file(std::move(f)) {}
  // Const, so an interface never switches files; FileOf hands out copies of this pointer, so a
  // request already running keeps its file alive even if the handle is freed meanwhile.
  const std::shared_ptr<win::FileObject> file;
};

// Sets the thread's last error and returns FALSE, so callers can end with `return Fail(...)`.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Yields null when the lookup finds no interface object, which every caller turns into
// ERROR_INVALID_HANDLE.
std::shared_ptr<win::FileObject> FileOf(WINUSB_INTERFACE_HANDLE handle) {
  auto object = win::LookupHandleAs<InterfaceObject>(handle);
  return object ? object->file : nullptr;
}

// One request on the file; `transferred` gets the data moved, also by a
// request that failed part way.
BOOL Request(win::FileObject& file, DWORD code, std::span<const BYTE> in, std::span<BYTE> data,
             PULONG transferred) {
  // Starts at 0, so a request that reports no count leaves 0 in *transferred; a null `transferred`
  // is allowed and skipped.
  DWORD returned = 0;
  const BOOL ok = file.IoControl(code, in, data, &returned);
  if (transferred != nullptr) *transferred = returned;
  return ok;
}

BOOL Control(win::FileObject& file, const WINUSB_SETUP_PACKET& setup, PUCHAR buffer,
             ULONG length, PULONG transferred) {
  // A null buffer is accepted only with length 0, which is a control transfer with no data stage.
  if (buffer == nullptr && length != 0) return Fail(ERROR_INVALID_PARAMETER);
  // The setup packet's own bytes are the request's input; `buffer` is the data stage, in whichever
  // direction the packet names.
  const auto* packet = reinterpret_cast<const BYTE*>(&setup);
  return Request(file, IOCTL_WINUSB_CONTROL_TRANSFER, {packet, sizeof setup}, {buffer, length},
                 transferred);
}

BOOL Pipe(WINUSB_INTERFACE_HANDLE handle, DWORD code, UCHAR pipeId, PUCHAR buffer, ULONG length,
          PULONG transferred) {
  // The handle is checked before the buffer, so a bad handle reports ERROR_INVALID_HANDLE even
  // when the buffer is also bad.
  auto file = FileOf(handle);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  if (buffer == nullptr && length != 0) return Fail(ERROR_INVALID_PARAMETER);
  // The request's input is the single pipe id byte; read and write differ only in `code`.
  const BYTE pipe[1] = {pipeId};
  return Request(*file, code, pipe, {buffer, length}, transferred);
}

// A query with a record answer, checked for its full size.
template <class Record>
BOOL Query(win::FileObject& file, DWORD code, std::span<const BYTE> in, Record* record) {
  DWORD returned = 0;
  if (!file.IoControl(code, in, {reinterpret_cast<BYTE*>(record), sizeof(Record)}, &returned))
    return FALSE;
  // A short answer counts as failure even when the request itself succeeded: for example, 5 bytes
  // returned for a 9-byte interface descriptor gives ERROR_GEN_FAILURE. The record may already
  // hold those partial bytes.
  return returned == sizeof(Record) ? TRUE : Fail(ERROR_GEN_FAILURE);
}

}  // namespace

extern "C" {

// The file must be a WinUSB device: one that answers the interface query.
KEL_PLATFORM_API BOOL WinUsb_Initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE* interfaceHandle) {
  // A handle that is not a file is refused before the output pointer is checked.
  auto file = win::FileObjectOf(deviceHandle);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  if (interfaceHandle == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  USB_INTERFACE_DESCRIPTOR descriptor{};
  const BYTE alternate[1] = {0};
  // Asks for alternate setting 0. A file that does not know the query (ERROR_INVALID_FUNCTION) is
  // reported as a bad handle; any other error passes through unchanged.
  if (!Query(*file, IOCTL_WINUSB_QUERY_INTERFACE, alternate, &descriptor))
    return Fail(GetLastError() == ERROR_INVALID_FUNCTION ? ERROR_INVALID_HANDLE : GetLastError());
  *interfaceHandle = win::InsertHandle(std::make_shared<InterfaceObject>(std::move(file)));
  return TRUE;
}

KEL_PLATFORM_API BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) {
  // Checking for an interface first means a device file or other handle passed here is refused
  // instead of closed.
  if (!FileOf(interfaceHandle)) return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(interfaceHandle);
}

KEL_PLATFORM_API BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                             WINUSB_SETUP_PACKET setupPacket, PUCHAR buffer,
                                             ULONG bufferLength, PULONG lengthTransferred,
                                             LPOVERLAPPED) {
  // The overlapped argument is unnamed and ignored, so the transfer always completes before the
  // call returns.
  auto file = FileOf(interfaceHandle);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  return Control(*file, setupPacket, buffer, bufferLength, lengthTransferred);
}

KEL_PLATFORM_API BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                           UCHAR descriptorType, UCHAR index, USHORT languageId,
                                           PUCHAR buffer, ULONG bufferLength,
                                           PULONG lengthTransferred) {
  auto file = FileOf(interfaceHandle);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  // 0x80 with request 6 is the standard device-to-host GET_DESCRIPTOR. Type 2 with index 0 gives
  // wValue 0x0200. wLength is capped at 16 bits, so a 70000-byte buffer asks for 65535.
  const WINUSB_SETUP_PACKET setup{0x80, 6, static_cast<USHORT>((descriptorType << 8) | index),
                                  languageId, static_cast<USHORT>(std::min<ULONG>(bufferLength, 0xFFFF))};
  return Control(*file, setup, buffer, bufferLength, lengthTransferred);
}

KEL_PLATFORM_API BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                                    UCHAR alternateInterfaceNumber,
                                                    USB_INTERFACE_DESCRIPTOR* descriptor) {
  auto file = FileOf(interfaceHandle);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  if (descriptor == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const BYTE alternate[1] = {alternateInterfaceNumber};
  return Query(*file, IOCTL_WINUSB_QUERY_INTERFACE, alternate, descriptor);
}

KEL_PLATFORM_API BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                       UCHAR alternateInterfaceNumber, UCHAR pipeIndex,
                                       WINUSB_PIPE_INFORMATION* pipeInformation) {
  auto file = FileOf(interfaceHandle);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  if (pipeInformation == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The input is two bytes, alternate setting first and then pipe index.
  const BYTE which[2] = {alternateInterfaceNumber, pipeIndex};
  return Query(*file, IOCTL_WINUSB_QUERY_PIPE, which, pipeInformation);
}

KEL_PLATFORM_API BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                       PUCHAR buffer, ULONG bufferLength,
                                       PULONG lengthTransferred, LPOVERLAPPED) {
  return Pipe(interfaceHandle, IOCTL_WINUSB_WRITE_PIPE, pipeId, buffer, bufferLength,
              lengthTransferred);
}

KEL_PLATFORM_API BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                      PUCHAR buffer, ULONG bufferLength,
                                      PULONG lengthTransferred, LPOVERLAPPED) {
  return Pipe(interfaceHandle, IOCTL_WINUSB_READ_PIPE, pipeId, buffer, bufferLength,
              lengthTransferred);
}

}  // extern "C"

// The definitions keep the signatures callers bind through.
static_assert(std::is_same_v<decltype(&WinUsb_Initialize), PFN_WinUsb_Initialize>);
static_assert(std::is_same_v<decltype(&WinUsb_Free), PFN_WinUsb_Free>);
static_assert(std::is_same_v<decltype(&WinUsb_ControlTransfer), PFN_WinUsb_ControlTransfer>);
static_assert(std::is_same_v<decltype(&WinUsb_GetDescriptor), PFN_WinUsb_GetDescriptor>);
static_assert(std::is_same_v<decltype(&WinUsb_QueryInterfaceSettings),
                             PFN_WinUsb_QueryInterfaceSettings>);
static_assert(std::is_same_v<decltype(&WinUsb_QueryPipe), PFN_WinUsb_QueryPipe>);
static_assert(std::is_same_v<decltype(&WinUsb_WritePipe), PFN_WinUsb_WritePipe>);
static_assert(std::is_same_v<decltype(&WinUsb_ReadPipe), PFN_WinUsb_ReadPipe>);
