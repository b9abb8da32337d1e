/* Kelbus: host library of the USB data-acquisition boards.
 *
 * Every function returns an unsigned 32-bit value: a Windows system error
 * code (0 = success) unless its description says otherwise. A device index
 * is a slot number 0-31, or KELBUS_DI_FIRST (the first present board) or
 * KELBUS_DI_ONLY (the only present board). Buffers are the caller's; sizes
 * passed by address are in/out. Every function also exists under its name
 * with "_" in front and, unless noted, with "VB" in front. */
#ifndef KELBUS_H
#define KELBUS_H

#include <stdint.h>

#if defined(__GNUC__)
#define KELBUS_API __attribute__((visibility("default")))
#else
#define KELBUS_API
#endif

/* No function lets an exception out: C++ callers see them noexcept. */
#ifdef __cplusplus
#define KELBUS_NOEXCEPT noexcept
#else
#define KELBUS_NOEXCEPT
#endif

#define KELBUS_DI_FIRST 0xFFFFFFFEu
#define KELBUS_DI_ONLY 0xFFFFFFFDu

#ifdef __cplusplus
extern "C" {
#endif

/* Device table */
KELBUS_API uint32_t GetDevices(void) KELBUS_NOEXCEPT; /* bit mask of the slots that open */
KELBUS_API uint32_t ResolveDeviceIndex(uint32_t DeviceIndex)
    KELBUS_NOEXCEPT; /* slot, or 0xFFFFFFFF; code in the last error */
KELBUS_API uint32_t ClearDevices(void) KELBUS_NOEXCEPT;
KELBUS_API uint32_t Kelbus_CloseDevice(uint32_t DeviceIndex) KELBUS_NOEXCEPT;
KELBUS_API uint32_t Kelbus_ReloadDeviceLinks(void) KELBUS_NOEXCEPT;
KELBUS_API uint32_t GetDeviceHandle(uint32_t DeviceIndex,
                                    uintptr_t* Handle) KELBUS_NOEXCEPT; /* plain name only */

/* Transport */
KELBUS_API uint32_t GenericVendorRead(uint32_t DeviceIndex, uint8_t Request, uint16_t Value,
                                      uint16_t Index, uint32_t* DataSize,
                                      void* pData) KELBUS_NOEXCEPT;
KELBUS_API uint32_t GenericVendorWrite(uint32_t DeviceIndex, uint8_t Request, uint16_t Value,
                                       uint16_t Index, uint32_t DataSize,
                                       void* pData) KELBUS_NOEXCEPT;
/* The four below and the DEB_ placeholders have the plain name only. */
KELBUS_API uint32_t ZBR_GenericBulkIn(uint32_t DeviceIndex, uint32_t PipeID, void* pData,
                                      uint32_t DataSize, uint32_t* BytesRead) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ZBR_GenericBulkOut(uint32_t DeviceIndex, uint32_t PipeID, void* pData,
                                       uint32_t DataSize, uint32_t* BytesWritten) KELBUS_NOEXCEPT;
KELBUS_API uint32_t GetPipes(uint32_t DeviceIndex, uint32_t* PipeCount,
                             uint32_t* pPipes) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DEB_SetInterface(uint32_t DeviceIndex, uint16_t Interface) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DEB_BulkIn() KELBUS_NOEXCEPT;
KELBUS_API uint32_t DEB_BulkOut(uint32_t DeviceIndex, uint32_t PipeID, void* pData,
                                uint32_t DataSize) KELBUS_NOEXCEPT;

/* Device identity */
KELBUS_API uint32_t QueryDeviceInfo(uint32_t DeviceIndex, uint32_t* pPID, uint32_t* pNameSize,
                                    char* pName, uint32_t* pDIOBytes,
                                    uint32_t* pCounters) KELBUS_NOEXCEPT;
KELBUS_API uint32_t SelectDeviceViaUI(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                      uintptr_t, uintptr_t) KELBUS_NOEXCEPT; /* not supported: 50 */

/* Analog input: configuration block. A range code is 0-7 (bit 0 bipolar,
 * bit 1 clear doubles the span, bit 2 clear multiplies it by five); the
 * differential flag is 0 or 1. */
KELBUS_API uint32_t ADC_GetConfig(uint32_t DeviceIndex, uint8_t* pConfigBuf,
                                  uint32_t* ConfigBufSize) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_SetConfig(uint32_t DeviceIndex, uint8_t* pConfigBuf,
                                  uint32_t* ConfigBufSize) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_RangeAll(uint32_t DeviceIndex, uint8_t* pGainCodes,
                                 uint32_t bDifferential) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_Range1(uint32_t DeviceIndex, uint32_t ADChannel, uint8_t GainCode,
                               uint32_t bDifferential) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_ADMode(uint32_t DeviceIndex, uint8_t TriggerMode,
                               uint8_t CalMode) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_SetScanLimits(uint32_t DeviceIndex, uint32_t StartChannel,
                                      uint32_t EndChannel) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_SetOversample(uint32_t DeviceIndex, uint8_t Oversample) KELBUS_NOEXCEPT;

/* Analog input: one-shot bulk acquisition. The buffer is filled in the
 * background and must stay valid until ADC_BulkPoll reports the end. */
KELBUS_API uint32_t ADC_BulkAcquire(uint32_t DeviceIndex, uint32_t BufSize,
                                    void* pBuf) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_BulkPoll(uint32_t DeviceIndex, uint32_t* BytesLeft) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_BulkAbort(uint32_t DeviceIndex) KELBUS_NOEXCEPT; /* plain name only */
KELBUS_API uint32_t ADC_Start(uint32_t DeviceIndex) KELBUS_NOEXCEPT;     /* not supported: 50 */
KELBUS_API uint32_t ADC_Stop(uint32_t DeviceIndex) KELBUS_NOEXCEPT;      /* not supported: 50 */
KELBUS_API uint32_t ADC_BulkMode(uint32_t DeviceIndex,
                                 uint32_t BulkMode) KELBUS_NOEXCEPT; /* not supported: 50 */

/* Analog input: polled and triggered scans. Scan arrays are addressed by
 * channel number: only the elements of the scanned channels are written. */
KELBUS_API uint32_t ADC_GetImmediate(uint32_t DeviceIndex, uint32_t Channel,
                                     uint16_t* pData) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_GetScan(uint32_t DeviceIndex, uint16_t* pBuf) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_GetScanV(uint32_t DeviceIndex, double* pBuf) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_GetTrigScan(uint32_t DeviceIndex, uint16_t* pBuf,
                                    int32_t TimeoutMS) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_GetTrigScanV(uint32_t DeviceIndex, double* pBuf,
                                     int32_t TimeoutMS) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_GetChannelV(uint32_t DeviceIndex, uint32_t Channel,
                                    double* pBuf) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_GetCalRefV(uint32_t DeviceIndex, uint32_t CalRefSel,
                                   double* pRef) KELBUS_NOEXCEPT;

/* Analog input: calibration tables. A name is ":AUTO:" (measured against
 * the board's reference), ":NORM:" (nominal, from the reference word the
 * board stores), ":1TO1:" or ":NONE:" (identity), or the path of a table
 * file: 65536 unsigned 16-bit little-endian entries per table, no header;
 * a file of two tables holds the bipolar table first. ADC_SetCalAndSave also
 * writes every table it uploads to the save file (NULL: none). */
KELBUS_API uint32_t ADC_QueryCal(uint32_t DeviceIndex) KELBUS_NOEXCEPT; /* 0: tables supported */
KELBUS_API uint32_t ADC_SetCal(uint32_t DeviceIndex, const char* CalFileName) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_SetCalAndSave(uint32_t DeviceIndex, const char* CalFileName,
                                      const char* SaveFileName) KELBUS_NOEXCEPT;
/* ADC_SetConfig when pConfigBuf is given and *ConfigBufSize is not 0, then
 * ADC_SetCal when CalFileName is given. */
KELBUS_API uint32_t ADC_Initialize(uint32_t DeviceIndex, uint8_t* pConfigBuf,
                                   uint32_t* ConfigBufSize,
                                   const char* CalFileName) KELBUS_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KELBUS_H */
