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
/* Stops the slot's threads and ends the waits of callers' threads on its
 * board before its handles go: a transfer in progress (a gate wait, a
 * stream frame, a bulk read or write) ends with 995, ADC_ReadData returns
 * what it has, a FIFO DACOutputClose stops draining. The library's unload
 * ends them likewise and lets the threads leave before its code goes. */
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
/* Blocks until the board sends the gate's event: 2 bytes into pContent. A
 * board asked by CTR_EndWaitGates ends the wait with a transfer of no data:
 * 0, nothing stored. It ends only a wait in progress, as any cancel of a
 * request does: one sent before the wait has reached the board leaves the
 * wait to block, so a thread that ends another's wait makes sure the wait
 * has begun, or ends it again until that thread has returned.
 * Kelbus_CloseDevice and the library's unload end it with 995. */
KELBUS_API uint32_t CTR_WaitForGate(uint32_t DeviceIndex, uint8_t GateIndex,
                                    uint8_t* pContent) KELBUS_NOEXCEPT;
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
 * transfer's own code otherwise, 995 when the stream is closed under it;
 * *BytesTransferred counts the bytes moved. DIO_StreamClose returns once
 * the frames in progress have stopped. Of two opens at once one gets 4. */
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

/* Analog output: immediate values. DACDirect sets one output; DACMultiDirect
 * takes DACDataCount entries of two words each, output then value (the last
 * entry of an output wins). An output not below the board's count gives 487,
 * an open or closing stream 4. Boards whose output is fed through the
 * digital stream play the value as two samples there (DACMultiDirect: the
 * last entry's value). DACSetBoardRange sends the low 16 bits of RangeCode;
 * digital-stream boards toggle their own range and ignore it.
 * DACSetChannelCal loads a channel's calibration table into flash from a
 * text file of 65536 integers, one a line (decimal, or hex after "$", "x" or
 * "0x"; the low 16 bits are kept; empty lines are skipped), or clears it
 * with ":1TO1:" or ":NONE:". Nothing is erased before the whole file has
 * parsed: 38 when it holds fewer values, 13 for a line that is no integer. */
KELBUS_API uint32_t DACDirect(uint32_t DeviceIndex, uint16_t Channel,
                              uint16_t Value) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DACMultiDirect(uint32_t DeviceIndex, uint16_t* pDACData,
                                   uint32_t DACDataCount) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DACSetBoardRange(uint32_t DeviceIndex, uint32_t RangeCode) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DACSetChannelCal(uint32_t DeviceIndex, uint32_t Channel,
                                     const char* CalFileName) KELBUS_NOEXCEPT;

/* Firmware-2.0 extras: each gives 50 on a board without firmware 2.0.
 * Tables and configurations are the firmware's bytes, moved unread: at most
 * 1024 bytes (defaults table, watchdog configuration and status, debounce
 * configuration), 64 (automap table) or 16 (PWM table), else 24. An odd
 * automap or PWM size loses its last byte and is written back. Sizes of
 * reads are in/out: the capacity in, the bytes stored out. A bad caller
 * buffer gives 998 with nothing sent.
 * Kelbus_QuerySimplePNPData copies the board's plug-and-play record after
 * its size byte (its "_" name is _Kelbus_GetPNPData); *Size comes back as
 * the record's length. Kelbus_SetGlobalTickRate sets a divisor of 12 MHz
 * (0 Hz: the slowest) and returns the rate reached. WDG_Pet takes Flags 0
 * only (else 186). DIO_Latch_Read reads and resets the latches: the record's
 * three parts go to pThird, pFirst and pSecond, each at most *Size bytes;
 * *Size comes back as the digital byte count. DIO_Automap_SetTickDivisor
 * always gives 50. */
KELBUS_API uint32_t Kelbus_QuerySimplePNPData(uint32_t DeviceIndex, void* pPNPData,
                                              uint32_t* Size) KELBUS_NOEXCEPT;
KELBUS_API uint32_t _Kelbus_GetPNPData(uint32_t DeviceIndex, void* pPNPData,
                                       uint32_t* Size) KELBUS_NOEXCEPT;
KELBUS_API uint32_t Kelbus_SaveStateAsDefaults(uint32_t DeviceIndex) KELBUS_NOEXCEPT;
KELBUS_API uint32_t Kelbus_RestoreFactoryDefaults(uint32_t DeviceIndex) KELBUS_NOEXCEPT;
KELBUS_API uint32_t Kelbus_SetDefaultsTable(uint32_t DeviceIndex, void* pTable,
                                            uint32_t* Size) KELBUS_NOEXCEPT;
KELBUS_API uint32_t Kelbus_GetDefaultsTable(uint32_t DeviceIndex, void* pTable,
                                            uint32_t* Size) KELBUS_NOEXCEPT;
KELBUS_API uint32_t Kelbus_SetGlobalTickRate(uint32_t DeviceIndex, double* Hz) KELBUS_NOEXCEPT;
KELBUS_API uint32_t WDG_SetConfig(uint32_t DeviceIndex, double* pTimeout, void* pConfig,
                                  uint32_t* Size) KELBUS_NOEXCEPT;
KELBUS_API uint32_t WDG_GetStatus(uint32_t DeviceIndex, void* pStatus,
                                  uint32_t* Size) KELBUS_NOEXCEPT;
KELBUS_API uint32_t WDG_Pet(uint32_t DeviceIndex, uint32_t Flags) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_Automap_ClearTable(uint32_t DeviceIndex) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_Automap_SetTable(uint32_t DeviceIndex, void* pTable,
                                         uint32_t* Size) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_Automap_AddEntry(uint32_t DeviceIndex, void* pEntry) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_Automap_SetTickDivisor(uint32_t DeviceIndex,
                                               uint32_t Divisor) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_PWM_Start(uint32_t DeviceIndex, void* pTable,
                                  uint32_t* Size) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_Latch_SetDivisor(uint32_t DeviceIndex, uint8_t* pDivisor) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_Latch_Reset(uint32_t DeviceIndex) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_Latch_Read(uint32_t DeviceIndex, void* pFirst, void* pSecond,
                                   void* pThird, uint32_t* Size) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_Deb_SetConfig(uint32_t DeviceIndex, void* pConfig,
                                      uint32_t* Size) KELBUS_NOEXCEPT;
KELBUS_API uint32_t DIO_Deb_ReadAll(uint32_t DeviceIndex, void* pData) KELBUS_NOEXCEPT;

/* Analog input: fast scans. An Init saves the board's configuration block
 * and prepares it (FastIT: every channel up to 64, oversample at least 3,
 * fast mode on; QVR: the block's own channels); the Get calls then take one
 * scan each without a block transfer, in volts, into the elements of the
 * scanned channels; a Reset writes the saved block back (122 before a
 * successful Init). A failed Init keeps no saved block. ADC_GetITScanV is
 * Init, Get and Reset in one call. The ADC_QVR_ names are the same calls as
 * ADC_InitFastScanV, ADC_ResetFastScanV and ADC_GetFastScanV. */
KELBUS_API uint32_t ADC_InitFastITScanV(uint32_t DeviceIndex) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_ResetFastITScanV(uint32_t DeviceIndex) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_SetFastITScanVChannels(uint32_t DeviceIndex,
                                               uint32_t ChannelCount) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_GetFastITScanV(uint32_t DeviceIndex, double* pBuf) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_GetITScanV(uint32_t DeviceIndex, double* pBuf) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_InitFastScanV(uint32_t DeviceIndex) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_ResetFastScanV(uint32_t DeviceIndex) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_GetFastScanV(uint32_t DeviceIndex, double* pBuf) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_QVR_InitFastScanV(uint32_t DeviceIndex) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_QVR_ResetFastScanV(uint32_t DeviceIndex) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_QVR_GetFastScanV(uint32_t DeviceIndex, double* pBuf) KELBUS_NOEXCEPT;

/* Analog input: continuous acquisition. Two threads of the library stream
 * the board's data into a pool of buffers of BufSize bytes (a multiple of
 * 512; BaseBufCount of them to start with, at most 0xFFFFFF) and call
 * pCallback, on one of them, with each filled buffer strictly in the order
 * the data arrived: pBuf and the number of valid bytes at it, valid only
 * during the call. Flags is 0, or KELBUS_CF_POOL_GREW on a buffer the pool
 * grew by because the callback fell behind (the board is never kept
 * waiting). The pools and rings of all streams in the process share one
 * budget of 256 MiB (a quarter of the machine's memory where that is less):
 * a start that would pass it is refused (14); a stream holds the share of
 * its buffers, and of one at least, from its start. A stream whose pool
 * would pass it ends as when memory runs out: the board is stopped, every
 * buffer gathered and then what the board still held are delivered, and
 * the stream's I/O status is 14. An ended stream gives its share back, and
 * its pool's memory to the system. The last call is exactly one
 * KELBUS_CF_END_OF_STREAM call (pBuf NULL, BufSize 0), however the stream
 * ends: ADC_BulkContinuousEnd, a failed read, the budget's end,
 * Kelbus_CloseDevice or the library's unload. An exception the callback
 * raises is swallowed.
 * The clocked start paces an analog board by counters 1 and 2 of block 0
 * (*Hz in: the rate wanted, out: the rate obtained); the digital-stream
 * board runs at its root clock. ADC_BulkContinuousEnd, like
 * Kelbus_CloseDevice, ends the read in progress at once, keeping what it
 * had brought, and stops the board. An analog board then has what it still
 * holds read and delivered, so nothing is lost or left for the next stream;
 * the digital-stream board has its FIFO cleared instead, so the frames it
 * still held are dropped. A failed read ends the stream with the board
 * stopped and its FIFO cleared: nothing of it opens the next acquisition.
 * End returns once the end-of-stream call has returned; until then a start
 * on the board is refused (4), and a second End waits for the same and
 * returns 38. *pIOStatus (may be NULL) gets 0 or the stream's first
 * failure: the code that stopped it early (a failed read's, 14 at the
 * budget's end), else the one with which its end failed (the stop, the
 * residual's reads, the FIFO clear). A stream stopped early keeps the board
 * busy (4) until End. Called from its own stream's callback, which it would
 * wait for, ADC_BulkContinuousEnd is refused (1359) with nothing done, and
 * the stream goes on. */
#define KELBUS_CF_END_OF_STREAM 2u
#define KELBUS_CF_POOL_GREW 4u
typedef void (*PContCallback)(uint16_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t Context);
KELBUS_API uint32_t ADC_BulkContinuousCallbackStart(uint32_t DeviceIndex, uint32_t BufSize,
                                                    uint32_t BaseBufCount, uint32_t Context,
                                                    PContCallback pCallback) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_BulkContinuousCallbackStartClocked(uint32_t DeviceIndex, uint32_t BufSize,
                                                           uint32_t BaseBufCount, uint32_t Context,
                                                           PContCallback pCallback,
                                                           double* Hz) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_BulkContinuousEnd(uint32_t DeviceIndex, uint32_t* pIOStatus) KELBUS_NOEXCEPT;
/* The pool's buffers by state: blank, in the threads' hands, waiting for
 * the callback. Plain name only. */
KELBUS_API uint32_t ADC_BulkContinuousDebug(uint32_t DeviceIndex, int32_t* pBlankBufs,
                                            int32_t* pAccessingBufs,
                                            int32_t* pGotDataBufs) KELBUS_NOEXCEPT;

/* Analog input: ring acquisition. ADC_BulkContinuousRingStart runs the
 * continuous acquisition into a ring of RingBufferSize bytes (rounded down
 * to 512, at least 4096) held by the library, in buffers of BlocksPerBuffer
 * 512-byte blocks (0: ring size / 4096 rounded up). ADC_ReadData takes
 * whole scans of the scan pConfigBuf describes out of the ring and writes
 * them as doubles: one per channel (the mean of its samples, in volts), or
 * on the digital-stream board AD0 and AD1 in volts and the 32-bit digital
 * inputs. *ScansToRead in: scans wanted, out: scans delivered. Timeout in
 * seconds: 0 takes the whole scans there are (1460 when none); below 0 all
 * or nothing within |Timeout| (1460, nothing taken, when they do not come;
 * 24 when the ring cannot hold them); above 0 as many as come within it.
 * An infinite time-out has no deadline; a NaN one is 87. pData must have
 * room for all the scans wanted and *ScansToRead must be writable, or the
 * call is 1359 with nothing taken. A reader waiting when the stream ends
 * gets what there is, else 1460 with a finite time-out; with an infinite
 * one, the code of the read that stopped the stream (50 once
 * ADC_BulkContinuousEnd has ended it). The ring's memory counts to the
 * budget of the continuous acquisition, whole, until ADC_BulkContinuousEnd
 * or Kelbus_CloseDevice has ended it. The ring must be read as fast as the
 * board fills it: older scans are overwritten, and a read passes over every
 * scan they touched, whole.
 * ADC_FullStartRing writes the block (*ConfigBufSize too small: 122 with the
 * size needed), loads the calibration (NULL: none), starts the ring and, on
 * a board paced by counter 0, the pacing clock at *Hz. On a slot whose
 * acquisition runs it is 4 before anything reaches the board. */
KELBUS_API uint32_t ADC_BulkContinuousRingStart(uint32_t DeviceIndex, uint32_t RingBufferSize,
                                                uint32_t BlocksPerBuffer) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_ReadData(uint32_t DeviceIndex, uint8_t* pConfigBuf, uint32_t* ScansToRead,
                                 double* pData, double Timeout) KELBUS_NOEXCEPT;
KELBUS_API uint32_t ADC_FullStartRing(uint32_t DeviceIndex, uint8_t* pConfigBuf,
                                      uint32_t* ConfigBufSize, const char* CalFileName,
                                      double* Hz, uint32_t RingBufferSize,
                                      uint32_t BlocksPerBuffer) KELBUS_NOEXCEPT;

/* Analog output: waveform streams, in the style the board has (FIFO,
 * slow-wave or digital stream). Open with a clock in hertz (the rate reached
 * comes back), queue frames of points (DACOutputSetCount words a point;
 * DACOutputFrame marks the points and the frame's end, DACOutputFrameRaw
 * sends the words as they are), close. A FIFO close sends everything queued
 * and marks the stream's end (DACOutputCloseNoEnd: without the mark) before
 * it returns; its second argument has no effect. A FIFO block the board did
 * not take whole ends the stream's sending: the next frame and the close
 * return the transfer's error (38 for a block taken short). A close of a
 * slow-wave or digital-stream output ends the frame in progress (995) and
 * returns once it has stopped. DACOutputProcess plays one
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
