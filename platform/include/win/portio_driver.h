// The port-I/O kernel driver's interface, as the PCI/ISA card library
// speaks it and the simulated driver serves it: one device interface per
// card (class CardInterfaceGUID), opened for overlapped I/O, and the core
// device kPortIoCorePath, opened for synchronous I/O, which reaches the
// ports by absolute address. Every request is a buffered DeviceIoControl
// of device type 0x80FF.
//
//   code                      handle      in                   out
//   IOCTL_PORTIO_CARD_INFO    card        -                    device ID (32), base (16), 2 more
//   IOCTL_PORTIO_BAR_BASE     card        BAR 0-5 (32)         its base (32)
//   IOCTL_PORTIO_IRQ_WAIT     card, ovl.  -                    -, or change-of-state records
//   IOCTL_PORTIO_POLL_IRQ     card        -                    -: its last error is the result
//   IOCTL_PORTIO_COS_SCHEME   card        scheme (32)          bytes per record (32)
//   IOCTL_PORTIO_PORT_READ    card, core  8-byte port request  the same, its value filled
//   IOCTL_PORTIO_BLOCK_READ   card, core  8-byte port request  count x width bytes
//   IOCTL_PORTIO_PORT_WRITE   card, core  8-byte port request  8 bytes
//   IOCTL_PORTIO_MULTI_WRITE  card        4-byte header, data  the same buffer
//   IOCTL_PORTIO_ABORT_WAIT   card        -                    -: the card's wait ends
//   IOCTL_PORTIO_FORGET       card        -                    -
//
// On a card handle a port is an offset from the card's base; on the core
// handle it is an absolute address. A completed interrupt wait leaves 0 or
// ERROR_NO_MORE_FILES as its last error.
#pragma once
#include "win/base.h"
#include "win/guid.h"

inline constexpr GUID CardInterfaceGUID{
    0xE77894A2, 0x697F, 0x11D0, {0x95, 0x8E, 0xAF, 0x1F, 0xDA, 0xDB, 0x2F, 0x1B}};
inline constexpr char kPortIoCorePath[] = "\\\\.\\KelportCore";

inline constexpr DWORD IOCTL_PORTIO_CARD_INFO = 0x80FF6000;
inline constexpr DWORD IOCTL_PORTIO_BAR_BASE = 0x80FF6004;
inline constexpr DWORD IOCTL_PORTIO_IRQ_WAIT = 0x80FF6040;
inline constexpr DWORD IOCTL_PORTIO_POLL_IRQ = 0x80FF6050;
inline constexpr DWORD IOCTL_PORTIO_COS_SCHEME = 0x80FF6058;
inline constexpr DWORD IOCTL_PORTIO_PORT_READ = 0x80FF6080;
inline constexpr DWORD IOCTL_PORTIO_BLOCK_READ = 0x80FF6084;
inline constexpr DWORD IOCTL_PORTIO_PORT_WRITE = 0x80FFA088;
inline constexpr DWORD IOCTL_PORTIO_MULTI_WRITE = 0x80FFA0A8;
inline constexpr DWORD IOCTL_PORTIO_ABORT_WAIT = 0x80FF2048;
inline constexpr DWORD IOCTL_PORTIO_FORGET = 0x80FFA200;
