/* Kelnet: client library of the Ethernet digital-I/O devices.
 *
 * KNT_Connect opens one TCP connection (port 51936 plus the low four bits
 * of the selector) and returns a handle, or NULL with the reason (1203
 * connect failed, 1222 no socket, 998 bad host text) in the thread's last
 * error. Every other function returns an unsigned 32-bit Windows system
 * error code, 0 for success: 6 not a handle, 2250 not connected (also once a
 * peer has sent over 1 MiB that nobody took: it is dropped), 24 a size
 * or count over its limit or not positive, 1460 no reply in time, 58 the
 * device answered "_Err" (its error number in the thread's last error), 13 a
 * reply too short or with an unexpected code, 998 a fault on caller memory.
 * Sizes passed by address are in/out; buffers are the caller's.
 *
 * A call's reply is the first frame that comes after its request on a
 * connection where no earlier request is left unanswered. After a call that
 * got no reply in time (1460) the connection is kept: the next call sends
 * its request on it and skips the one reply still owed (whole frames,
 * counted) before it takes its own, so requests reach the device in call
 * order. The next request first connects to the device afresh (within the
 * handle's time-out) and drops the old connection with whatever still comes
 * on it only where the frames can no longer be told apart: a frame cut at
 * the time-out, a reply with an unexpected code (13), bytes the device sent
 * that nobody is owed, or a device that stayed silent about an owed reply
 * through a further time-out. A late reply thus never answers a later
 * request: calling again after a 1460 gives the answer to the new request
 * once the device answers in time. A request that failed with 1460, 2250 or
 * 13 may still take effect at the device, and where a fresh connection was
 * made, even after later ones. When the device cannot be reached again,
 * that call and every later one return 2250, as after a dropped connection.
 * (The protocol numbers no request: a frame the device sends unasked after
 * a request has gone out cannot be told from its reply, and a device that
 * never answers one request can leave the later calls one reply behind,
 * each 1460, until the handle is disconnected.)
 *
 * Calls on one handle may come from several threads: they run one at a
 * time, each waiting until the one before it has its reply or its failure.
 * KNT_Disconnect does not wait: it ends the call under way and those
 * waiting (2250, or 6 for a call that comes after it) and frees the handle
 * once they have returned.
 *
 * Every function also exists under its name with "_" in front and with
 * "VB" in front (for example _KNT_Connect and VBKNT_Connect).
 *
 * The device protocol has no authentication: whoever reaches the device's
 * port can change its I/O, its network settings and its firmware. */
#ifndef KELNET_H
#define KELNET_H

#include <stdint.h>

#if defined(__GNUC__)
#define KELNET_API __attribute__((visibility("default")))
#else
#define KELNET_API
#endif

/* No function lets an exception out: C++ callers see them noexcept. */
#ifdef __cplusplus
#define KELNET_NOEXCEPT noexcept
#else
#define KELNET_NOEXCEPT
#endif

#define KELNET_BASE_PORT 51936u

#ifdef __cplusplus
extern "C" {
#endif

typedef void* KNT_HANDLE;

/* Connection */
KELNET_API uint32_t KNT_LogEnable(void) KELNET_NOEXCEPT; /* always 0, does nothing */
KELNET_API KNT_HANDLE KNT_Connect(const char* Host, uint16_t Selector) KELNET_NOEXCEPT;
KELNET_API uint32_t KNT_Disconnect(KNT_HANDLE Handle) KELNET_NOEXCEPT;
KELNET_API uint32_t KNT_SetTimeout(KNT_HANDLE Handle, int32_t Milliseconds) KELNET_NOEXCEPT;

/* Network settings: dotted IPv4 texts (487 when a text is not one) */
KELNET_API uint32_t KNT_ChangeDeviceIP(KNT_HANDLE Handle, const char* Address) KELNET_NOEXCEPT;
KELNET_API uint32_t KNT_ChangeSubnet(KNT_HANDLE Handle, const char* Mask) KELNET_NOEXCEPT;
KELNET_API uint32_t KNT_ChangeGateway(KNT_HANDLE Handle, const char* Gateway) KELNET_NOEXCEPT;
KELNET_API uint32_t KNT_ChangeNetworking(KNT_HANDLE Handle, const char* Address, const char* Mask,
                                         const char* Gateway) KELNET_NOEXCEPT;

/* Status (selector above 255: 11) */
KELNET_API uint32_t KNT_GetStatus(KNT_HANDLE Handle, int32_t* pSize, void* pData) KELNET_NOEXCEPT;
KELNET_API uint32_t KNT_GetStatusEx(KNT_HANDLE Handle, uint32_t Selector, int32_t* pSize,
                                    void* pData) KELNET_NOEXCEPT;

/* Digital I/O: points 0-47 (another point: 1413) */
KELNET_API uint32_t KNT_DIO_Configure(KNT_HANDLE Handle, int32_t* pCount, const void* pConfig,
                                      const void* pMask) KELNET_NOEXCEPT;
KELNET_API uint32_t KNT_DIO_WriteAll(KNT_HANDLE Handle, int32_t* pCount,
                                     const void* pData) KELNET_NOEXCEPT;
KELNET_API uint32_t KNT_DIO_Write1(KNT_HANDLE Handle, int32_t Point, uint8_t Value) KELNET_NOEXCEPT;
KELNET_API uint32_t KNT_DIO_WriteMasked(KNT_HANDLE Handle, int32_t* pMaskLen, const void* pMask,
                                        int32_t* pDataLen, const void* pData) KELNET_NOEXCEPT;
KELNET_API uint32_t KNT_DIO_ReadAll(KNT_HANDLE Handle, int32_t* pSize, void* pData) KELNET_NOEXCEPT;
KELNET_API uint32_t KNT_QVR_ReadAllWithLatch(KNT_HANDLE Handle, int32_t* pSize, void* pData,
                                             uint8_t Latch) KELNET_NOEXCEPT;

/* Raw exchange: sends one frame of the input bytes, returns the reply's
 * bytes after its length byte */
KELNET_API uint32_t KNT_DEB_StrToStr(KNT_HANDLE Handle, int32_t* pInSize, const void* pIn,
                                     int32_t* pOutSize, void* pOut) KELNET_NOEXCEPT;

/* Firmware upload of an Intel HEX file, read up to its end-of-file record
 * (2 missing or not a regular file, 3 a file where the path needs a folder,
 * 5 no permission, cannot read or larger than 16 MiB, 13 malformed record
 * or an extended address, type 02 or 04, other than 0; nothing is sent
 * then) */
KELNET_API uint32_t KNT_UploadFirmwareFile(KNT_HANDLE Handle, const char* FileName) KELNET_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KELNET_H */
