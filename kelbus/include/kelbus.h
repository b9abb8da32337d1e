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

/* EEPROM, flash and device identity. The board's serial number is the
 * 64-bit value at EEPROM address 0x1DF8 (0 or all ones: none, result 50).
 * The custom area is the 256 bytes from EEPROM address 0x1E00, addressed
 * from 0: a start past 255 gives 25, a size past its end 24. The lookups
 * return a slot or 0xFFFFFFFF; the two by custom-area contents leave 0 (one
 * board), 52 (several: the lowest slot is returned) or 2 (none) in the last
 * error. The flash is 2 MB of 16-bit words in 64 KB sectors: addresses must
 * be even (87), an odd size is taken one lower, and a read whose piece comes
 * short gives 38 with DataSize set to the bytes read. */
KELBUS_API uint32_t GetDeviceSerialNumber(uint32_t DeviceIndex,
                                          uint64_t* SerialNumber) KELBUS_NOEXCEPT;
KELBUS_API uint32_t GetDeviceUniqueStr(uint32_t DeviceIndex, uint32_t* Size,
                                       void* pData) KELBUS_NOEXCEPT;
KELBUS_API uint32_t GetDeviceBySerialNumber(uint64_t SerialNumber) KELBUS_NOEXCEPT;
KELBUS_API uint32_t GetDeviceByEEPROMByte(uint8_t Data) KELBUS_NOEXCEPT;
KELBUS_API uint32_t GetDeviceByEEPROMData(uint32_t StartAddress, uint32_t DataSize,
                                          void* pData) KELBUS_NOEXCEPT;
KELBUS_API uint32_t CustomEEPROMRead(uint32_t DeviceIndex, uint32_t StartAddress,
                                     uint32_t* DataSize, void* pData) KELBUS_NOEXCEPT;
KELBUS_API uint32_t CustomEEPROMWrite(uint32_t DeviceIndex, uint32_t StartAddress,
                                      uint32_t DataSize, void* pData) KELBUS_NOEXCEPT;
KELBUS_API uint32_t Kelbus_FlashRead(uint32_t DeviceIndex, uint32_t Address, uint32_t* DataSize,
                                     void* pData) KELBUS_NOEXCEPT;
KELBUS_API uint32_t Kelbus_FlashWrite(uint32_t DeviceIndex, uint32_t Address, uint32_t DataSize,
                                      void* pData) KELBUS_NOEXCEPT;
KELBUS_API uint32_t Kelbus_FlashEraseSector(uint32_t DeviceIndex, int32_t Sector) KELBUS_NOEXCEPT;

/* 8254 counters. A board has Counters blocks of three counters. A counter is
 * named by block and counter (0-2), or with block 0 by a number running over
 * the blocks (counter n is counter n mod 3 of block n / 3): 487 when out of
 * range, and for a mode above 5. Counts and status bytes come as the board
 * sends them. CTR_StartOutputFreq runs counter 1 (rate generator) into
 * counter 2 (square wave) at the rate nearest Hz, written back; Hz of 0 or
 * less stops them; a rate too low for two 16-bit divisors gives 87, a Hz
 * that is not a number 13. The pulse-width monitor reads all counters in a
 * background thread and keeps a counter's count once it stops moving; each
 * width is handed out once (1104 when there is none). */
KELBUS_API uint32_t CTR_8254Mode(uint32_t DeviceIndex, uint32_t BlockIndex, uint32_t CounterIndex,
                                 uint32_t Mode) KELBUS_NOEXCEPT;
KELBUS_API uint32_t CTR_8254Load(uint32_t DeviceIndex, uint32_t BlockIndex, uint32_t CounterIndex,
                                 uint16_t LoadValue) KELBUS_NOEXCEPT;
KELBUS_API uint32_t CTR_8254ModeLoad(uint32_t DeviceIndex, uint32_t BlockIndex,
                                     uint32_t CounterIndex, uint32_t Mode,
                                     uint16_t LoadValue) KELBUS_NOEXCEPT;
KELBUS_API uint32_t CTR_8254ReadModeLoad(uint32_t DeviceIndex, uint32_t BlockIndex,
                                         uint32_t CounterIndex, uint32_t Mode, uint16_t LoadValue,
                                         uint16_t* pReadValue) KELBUS_NOEXCEPT;
KELBUS_API uint32_t CTR_8254Read(uint32_t DeviceIndex, uint32_t BlockIndex, uint32_t CounterIndex,
                                 uint16_t* pReadValue) KELBUS_NOEXCEPT;
KELBUS_API uint32_t CTR_8254ReadStatus(uint32_t DeviceIndex, uint32_t BlockIndex,
                                       uint32_t CounterIndex, uint16_t* pReadValue,
                                       uint8_t* pStatus) KELBUS_NOEXCEPT;
KELBUS_API uint32_t CTR_8254ReadAll(uint32_t DeviceIndex,
                                    uint16_t* pData) KELBUS_NOEXCEPT; /* Counters x 3 words */
KELBUS_API uint32_t CTR_8254ReadLatched(uint32_t DeviceIndex,
                                        uint8_t* pData) KELBUS_NOEXCEPT; /* Counters x 6 + 1 */
KELBUS_API uint32_t CTR_8254SelectGate(uint32_t DeviceIndex, uint32_t GateIndex) KELBUS_NOEXCEPT;
KELBUS_API uint32_t CTR_StartOutputFreq(uint32_t DeviceIndex, uint32_t BlockIndex,
                                        double* Hz) KELBUS_NOEXCEPT;
KELBUS_API uint32_t CTR_SetWaitGates(uint32_t DeviceIndex, uint8_t GateA,
                                     uint8_t GateB) KELBUS_NOEXCEPT;
KELBUS_API uint32_t CTR_EndWaitGates(uint32_t DeviceIndex) KELBUS_NOEXCEPT;
KELBUS_API uint32_t CTR_WaitForGate(uint32_t DeviceIndex, uint8_t GateIndex,
                                    uint8_t* pContent) KELBUS_NOEXCEPT; /* blocks; 2 bytes */
KELBUS_API uint32_t CTR_StartMeasuringPulseWidth(uint32_t DeviceIndex) KELBUS_NOEXCEPT;
KELBUS_API uint32_t CTR_StopMeasuringPulseWidth(uint32_t DeviceIndex) KELBUS_NOEXCEPT;
KELBUS_API uint32_t CTR_GetPulseWidthMeasurement(uint32_t DeviceIndex, uint32_t BlockIndex,
                                                 uint32_t CounterIndex,
                                                 uint16_t* pReadValue) KELBUS_NOEXCEPT;

/* Device utilities. Kelbus_ClearFIFO takes method 0, 1, 5 or 86 (else 87).
 * The stream block size counts bytes on analog-input boards (rounded up to
 * 512) and 16-bit samples on digital-stream boards (rounded up to 256), from
 * 1 to 0x1F00000. Kelbus_AbortPipe ends the pending transfers of a pipe on a
 * CyUSB board; a WinUSB board gives 50. DIO_QVR_DoSync runs the sync pulses
 * at 3000 Hz / divisor with durations in milliseconds (three ticks each, at
 * most 255 ticks); all four come back as the board will run them, and a
 * negative or not finite value gives 87. DIO_QVR_ReadAllString fills the
 * buffer with whole snapshots of all digital lines; Size (in: capacity)
 * comes back as the bytes stored. The Offline functions always give 50. */
KELBUS_API uint32_t Kelbus_ResetChip(uint32_t DeviceIndex)
    KELBUS_NOEXCEPT; /* holds the board's controller, then restarts its firmware */
KELBUS_API uint32_t Kelbus_OfflineWrite1(uint32_t DeviceIndex, uint32_t BitIndex,
                                         uint16_t Value) KELBUS_NOEXCEPT;
KELBUS_API uint32_t Kelbus_OfflineRead1(uint32_t DeviceIndex, uint32_t BitIndex,
                                        void* pValue) KELBUS_NOEXCEPT;
KELBUS_API uint32_t Kelbus_ClearFIFO(uint32_t DeviceIndex, uint32_t Method) KELBUS_NOEXCEPT;
KELBUS_API uint32_t Kelbus_GetStreamStatus(uint32_t DeviceIndex,
                                           uint32_t* pStatus) KELBUS_NOEXCEPT;
KELBUS_API uint32_t Kelbus_SetStreamingBlockSize(uint32_t DeviceIndex,
                                                 uint32_t BlockSize) KELBUS_NOEXCEPT;
KELBUS_API uint32_t Kelbus_AbortPipe(uint32_t DeviceIndex, uint8_t PipeID) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_QVR_DoSync(uint32_t DeviceIndex, double* BaseHz, double* DurationA,
                                   double* DurationB, double* DurationC) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_QVR_DebounceSet(uint32_t DeviceIndex,
                                        uint32_t DebounceCount) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_QVR_DebounceReadAll(uint32_t DeviceIndex,
                                            uint8_t* pData) KELBUS_NOEXCEPT; /* 2 x DIO bytes */
KELBUS_API uint32_t DAC_QVR_SetRangeLimits(uint32_t DeviceIndex,
                                           uint8_t* pLimits) KELBUS_NOEXCEPT; /* 32 bytes */
KELBUS_API uint32_t DAC_QVR_ClearRangeLimits(uint32_t DeviceIndex) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_QVR_ReadAllString(uint32_t DeviceIndex, void* pBuffer,
                                          uint32_t* Size) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DACDIO_WriteAll(uint32_t DeviceIndex, uint16_t* pDACData,
                                    uint8_t* pDIOData) KELBUS_NOEXCEPT;

/* Firmware download. List is the text of a firmware list: lines of a hex
 * product ID, "=" and the name of an Intel HEX file; lines starting with ";"
 * are comments, and the last line for a product ID wins. Every bare
 * controller (a board without firmware, under the loader driver) whose
 * product ID is listed gets its image and then runs it. Returns the number
 * of boards loaded; the last error is 0, 13 when a listed file was refused
 * as damaged (nothing of it is sent), the code of a write that failed
 * during a download (that board's CPU stays in reset and it is not
 * counted), or 1359 when the run was cut short. */
KELBUS_API uint32_t Kelbus_UploadZembraFirmwaresByPID(const char* List) KELBUS_NOEXCEPT;
KELBUS_API uint32_t Kelbus_UploadFirmware(void)
    KELBUS_NOEXCEPT; /* not supported: 50; no "VB" name */

/* Digital I/O: configuration. A board has D digital bytes, M bytes of
 * direction bits (one bit a group of lines) and T bytes of tristate bits.
 * The library keeps the last outputs it wrote; bit and byte writes change
 * that copy and send it. In DIO_ConfigureMasked each value travels with a
 * change mask (null mask: all 0xFF for a given value), any pointer may be
 * null, and the kept outputs change only where the data mask selects. */
KELBUS_API uint32_t DIO_Configure(uint32_t DeviceIndex, uint8_t Tristate, uint8_t* pOutMask,
                                  uint8_t* pData) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_ConfigureEx(uint32_t DeviceIndex, uint8_t* pOutMask, uint8_t* pData,
                                    uint8_t* pTristateMask) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_ConfigureMasked(uint32_t DeviceIndex, uint8_t* pOuts, uint8_t* pOutsMask,
                                        uint8_t* pData, uint8_t* pDataMask, uint8_t* pTristates,
                                        uint8_t* pTristatesMask) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_ConfigurationQuery(uint32_t DeviceIndex, uint8_t* pOutMask,
                                           uint8_t* pTristateMask) KELBUS_NOEXCEPT;

/* Digital I/O: writes and reads. A bit or byte index past the D bytes
 * gives 487. */
KELBUS_API uint32_t DIO_Write1(uint32_t DeviceIndex, uint32_t BitIndex,
                               uint8_t Value) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_Write8(uint32_t DeviceIndex, uint32_t ByteIndex,
                               uint8_t Value) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_WriteAll(uint32_t DeviceIndex, uint8_t* pData) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_Read1(uint32_t DeviceIndex, uint32_t BitIndex,
                              uint8_t* pBit) KELBUS_NOEXCEPT; /* *pBit: 0 or 1 */
KELBUS_API uint32_t DIO_Read8(uint32_t DeviceIndex, uint32_t ByteIndex,
                              uint8_t* pByte) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_ReadAll(uint32_t DeviceIndex, uint8_t* pData) KELBUS_NOEXCEPT;

/* Digital I/O: the clocked stream of 16-bit samples. Open it for reading
 * (IsRead non-zero) or writing, set the clocks (before or after the open;
 * both rates come back as the rates the oscillator reaches, 0 turns a clock
 * off), move frames of any length in the stream's direction, close it.
 * DIO_StreamFrame gives 38 when a full block moves short, a failed
 * transfer's own code otherwise; *BytesTransferred counts the bytes moved. */
KELBUS_API uint32_t DIO_StreamOpen(uint32_t DeviceIndex, uint32_t IsRead) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_StreamSetClocks(uint32_t DeviceIndex, double* ReadClockHz,
                                        double* WriteClockHz) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_StreamFrame(uint32_t DeviceIndex, uint32_t FramePoints,
                                    uint16_t* pFrameData,
                                    uint32_t* BytesTransferred) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_StreamClose(uint32_t DeviceIndex) KELBUS_NOEXCEPT;

/* Digital I/O: the SPI device behind the board. */
KELBUS_API uint32_t DIO_SPI_Write(uint32_t DeviceIndex, uint8_t Address, uint8_t Register,
                                  uint8_t Value) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_SPI_Read(uint32_t DeviceIndex, uint8_t Address, uint8_t Register,
                                 uint8_t* pValue) KELBUS_NOEXCEPT;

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

/* Analog output: waveform streams, in the style the board has (FIFO,
 * slow-wave or digital stream). Open with a clock in hertz (the rate reached
 * comes back), queue frames of points (DACOutputSetCount words a point;
 * DACOutputFrame marks the points and the frame's end, DACOutputFrameRaw
 * sends the words as they are), close. A FIFO close sends everything queued
 * and marks the stream's end (DACOutputCloseNoEnd: without the mark) before
 * it returns; its second argument has no effect. DACOutputProcess plays one
 * buffer and leaves no stream open. DACOutputOpenNoClear is DACOutputOpen.
 * DACOutputAbort and DACOutputStatus are not supported (50). */
KELBUS_API uint32_t DACOutputOpen(uint32_t DeviceIndex, double* ClockHz) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DACOutputOpenNoClear(uint32_t DeviceIndex, double* ClockHz) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DACOutputClose(uint32_t DeviceIndex, uint32_t bWait) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DACOutputCloseNoEnd(uint32_t DeviceIndex, uint32_t bWait) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DACOutputSetCount(uint32_t DeviceIndex, uint32_t NewCount) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DACOutputFrame(uint32_t DeviceIndex, uint32_t FramePoints,
                                   uint16_t* FrameData) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DACOutputFrameRaw(uint32_t DeviceIndex, uint32_t FramePoints,
                                      uint16_t* FrameData) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DACOutputStart(uint32_t DeviceIndex) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DACOutputSetInterlock(uint32_t DeviceIndex, uint32_t bInterlock) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DACOutputSetClock(uint32_t DeviceIndex, double* ClockHz) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DACOutputProcess(uint32_t DeviceIndex, double* ClockHz, uint32_t NumSamples,
                                     uint16_t* pSampleData) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DACOutputAbort(uint32_t DeviceIndex) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DACOutputStatus(uint32_t DeviceIndex) KELBUS_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KELBUS_H */
