// The WinUSB stand-in: interface handles over files opened on the WinUSB
// paths of the simulated bus. Every failure leaves its Windows error as the
// thread's last error; a file whose board was unplugged answers with the
// board's removal error.
#include <algorithm>
#include <type_traits>

#include "kelsim/usb.h"
#include "win/winusb.h"

namespace {

using kelsim::RequestKind;
using kelsim::WinUsbFile;
using Request = kelsim::UsbBoard::Request;

class InterfaceObject final : public win::KernelObject {
 public:
  explicit InterfaceObject(std::shared_ptr<WinUsbFile> f) : file(std::move(f)) {}
  std::shared_ptr<WinUsbFile> file;
};

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

std::shared_ptr<WinUsbFile> FileOf(WINUSB_INTERFACE_HANDLE handle) {
  auto object = win::LookupHandleAs<InterfaceObject>(handle);
  return object ? object->file : nullptr;
}

bool Live(const WinUsbFile& file) {
  return file.Board().Plugged() && file.Board().Plugging() == file.Plugging();
}

BOOL Finish(const kelsim::Outcome& outcome, PULONG transferred) {
  if (transferred != nullptr) *transferred = outcome.ok ? outcome.returned : 0;
  return outcome.ok ? TRUE : Fail(outcome.error);
}

BOOL Control(WinUsbFile& file, const WINUSB_SETUP_PACKET& setup, PUCHAR buffer, ULONG length,
             PULONG transferred) {
  if (buffer == nullptr && length != 0) return Fail(ERROR_INVALID_PARAMETER);
  Request r{kelsim::Wire::WinUsb, RequestKind::ControlOut,
            {setup.RequestType, setup.Request, setup.Value, setup.Index, setup.Length}, 0, {}};
  std::span<uint8_t> data(buffer, buffer ? std::min<ULONG>(length, setup.Length) : 0);
  if ((setup.RequestType & 0x80) == 0)
    return Finish(file.Board().Transfer(file.Plugging(), r, data, {}), transferred);
  r.kind = RequestKind::ControlIn;
  return Finish(file.Board().Transfer(file.Plugging(), r, {}, data), transferred);
}

BOOL Pipe(WINUSB_INTERFACE_HANDLE handle, RequestKind kind, UCHAR pipeId, PUCHAR buffer,
          ULONG length, PULONG transferred) {
  auto file = FileOf(handle);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  if (buffer == nullptr && length != 0) return Fail(ERROR_INVALID_PARAMETER);
  const Request r{kelsim::Wire::WinUsb, kind, {}, pipeId, {}};
  std::span<uint8_t> data(buffer, buffer ? length : 0);
  const bool in = kind == RequestKind::BulkIn;
  return Finish(file->Board().Transfer(file->Plugging(), r, in ? std::span<const uint8_t>{} : data,
                                       in ? data : std::span<uint8_t>{}),
                transferred);
}

// The interface queries of a live file with alternate setting 0; 0 or the error.
DWORD CheckQuery(const std::shared_ptr<WinUsbFile>& file, UCHAR alternate, const void* out) {
  if (!file) return ERROR_INVALID_HANDLE;
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  if (alternate != 0) return ERROR_NO_MORE_ITEMS;
  if (!Live(*file)) return file->Board().Config().removalError;
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

KEL_PLATFORM_API BOOL WinUsb_Initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE* interfaceHandle) {
  auto file = std::dynamic_pointer_cast<WinUsbFile>(win::DeviceFileOf(deviceHandle));
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  if (interfaceHandle == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (!Live(*file)) return Fail(file->Board().Config().removalError);
  *interfaceHandle = win::InsertHandle(std::make_shared<InterfaceObject>(std::move(file)));
  return TRUE;
}

KEL_PLATFORM_API BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) {
  if (!FileOf(interfaceHandle)) return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(interfaceHandle);
}

KEL_PLATFORM_API BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                             WINUSB_SETUP_PACKET setupPacket, PUCHAR buffer,
                                             ULONG bufferLength, PULONG lengthTransferred,
                                             LPOVERLAPPED) {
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
  const WINUSB_SETUP_PACKET setup{0x80, 6, static_cast<USHORT>((descriptorType << 8) | index),
                                  languageId, static_cast<USHORT>(std::min<ULONG>(bufferLength, 0xFFFF))};
  return Control(*file, setup, buffer, bufferLength, lengthTransferred);
}

KEL_PLATFORM_API BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                                    UCHAR alternateInterfaceNumber,
                                                    USB_INTERFACE_DESCRIPTOR* descriptor) {
  auto file = FileOf(interfaceHandle);
  if (DWORD error = CheckQuery(file, alternateInterfaceNumber, descriptor)) return Fail(error);
  const auto endpoints = static_cast<UCHAR>(file->Board().Config().pipes.size());
  *descriptor = {9, 4, 0, 0, endpoints, 0xFF, 0xFF, 0xFF, 0};
  return TRUE;
}

KEL_PLATFORM_API BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                       UCHAR alternateInterfaceNumber, UCHAR pipeIndex,
                                       WINUSB_PIPE_INFORMATION* pipeInformation) {
  auto file = FileOf(interfaceHandle);
  if (DWORD error = CheckQuery(file, alternateInterfaceNumber, pipeInformation)) return Fail(error);
  const auto& pipes = file->Board().Config().pipes;
  if (pipeIndex >= pipes.size()) return Fail(ERROR_NO_MORE_ITEMS);
  const kelsim::Pipe& p = pipes[pipeIndex];
  *pipeInformation = {static_cast<USBD_PIPE_TYPE>(p.type), p.address, p.maxPacketSize, 0};
  return TRUE;
}

KEL_PLATFORM_API BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                       PUCHAR buffer, ULONG bufferLength,
                                       PULONG lengthTransferred, LPOVERLAPPED) {
  return Pipe(interfaceHandle, RequestKind::BulkOut, pipeId, buffer, bufferLength,
              lengthTransferred);
}

KEL_PLATFORM_API BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                      PUCHAR buffer, ULONG bufferLength,
                                      PULONG lengthTransferred, LPOVERLAPPED) {
  return Pipe(interfaceHandle, RequestKind::BulkIn, pipeId, buffer, bufferLength,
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
