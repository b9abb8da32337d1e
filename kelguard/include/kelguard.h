/* Kelguard: host library of the USB watchdog boards (product IDs 0x8080
 * and 0x8081): the watchdog, eight isolated digital inputs with latches and
 * debounce, eight digital outputs, six analog values (temperature, relative
 * humidity and four inputs), the board's time stamp and change-of-state
 * events.
 *
 * Every function returns an unsigned 32-bit value: a Windows system error
 * code (0 = success) unless its description says otherwise. A device index
 * is a slot number 0-31, or KELGUARD_DI_FIRST (the first present board) or
 * KELGUARD_DI_ONLY (the only present board). The boards present when the
 * library is loaded are in the table; GetNumCards looks for new ones.
 * Buffers are the caller's; sizes passed by address are in/out. A boolean
 * the library writes is 0 or KELGUARD_TRUE; any non-zero value it reads is
 * true. Every function also exists under its name with "_" in front and with
 * "VB" in front; WaitForIRQ and AbortRequest are further names of WaitForWDG
 * and AbortWDGRequest. */
#ifndef KELGUARD_H
#define KELGUARD_H

#include <stdint.h>

#if defined(__GNUC__)
#define KELGUARD_API __attribute__((visibility("default")))
#else
#define KELGUARD_API
#endif

/* No function lets an exception out: C++ callers see them noexcept. */
#ifdef __cplusplus
#define KELGUARD_NOEXCEPT noexcept
#else
#define KELGUARD_NOEXCEPT
#endif

#define KELGUARD_DI_FIRST 0xFFFFFFFEu
#define KELGUARD_DI_ONLY 0xFFFFFFFDu
#define KELGUARD_TRUE 0xFFFFFFFFu

/* WDGHandleIRQ actions (may be combined, 0-5). */
#define KELGUARD_WDG_STOP 1u     /* stop the watchdog; a shutdown becomes a reboot */
#define KELGUARD_WDG_SHUTDOWN 2u /* shut down (a reboot on Windows XP and later) */
#define KELGUARD_WDG_FORCE 4u    /* force it; alone it also shuts down */

#ifdef __cplusplus
extern "C" {
#endif

/* Boards */
/* Looks for new boards; returns one more than the highest present slot
 * (a bound for a slot loop, not a count), 0 when none is present. */
KELGUARD_API uint32_t GetNumCards(void) KELGUARD_NOEXCEPT;
/* Null pointers are skipped; the base is always 0x8000. */
KELGUARD_API uint32_t QueryCardInfo(uint32_t DeviceIndex, uint32_t* pPID, uint32_t* pBase,
                                    uint32_t* pNameSize, char* pName) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t QueryCardID(uint32_t DeviceIndex, uint32_t* pPID) KELGUARD_NOEXCEPT;
/* *pNameSize: in the size of pName in bytes, out the name's length in
 * characters. The name is followed by a NUL when the buffer is larger than
 * the name; pName may be null to ask for the length. */
KELGUARD_API uint32_t QueryCardName(uint32_t DeviceIndex, uint32_t* pNameSize,
                                    char* pName) KELGUARD_NOEXCEPT;
/* 50 for a board without a serial number (*pSerial is then all ones). */
KELGUARD_API uint32_t QuerySerialNumber(uint32_t DeviceIndex, uint64_t* pSerial) KELGUARD_NOEXCEPT;
/* Ends the slot's event threads and every event wait on the board in
 * progress (995), and closes its handles; on a slot whose board was removed
 * it acknowledges the removal. Unloading the library ends the waits of all
 * slots likewise. */
KELGUARD_API uint32_t Kelguard_CloseDevice(uint32_t DeviceIndex) KELGUARD_NOEXCEPT;
/* The slot of the first board with this serial number, or 0xFFFFFFFF. */
KELGUARD_API uint32_t GetDeviceBySerialNumber(uint64_t Serial) KELGUARD_NOEXCEPT;
/* The slot of the first board whose custom EEPROM matches, or 0xFFFFFFFF;
 * the last error is 0 (one board), 52 (several) or 2 (none). */
KELGUARD_API uint32_t GetDeviceByEEPROMByte(uint8_t Data) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t GetDeviceByEEPROMData(uint32_t StartAddress, uint32_t DataSize,
                                            void* pData) KELGUARD_NOEXCEPT;
/* The 256-byte custom EEPROM area, addresses 0-255. */
KELGUARD_API uint32_t CustomEEPROMRead(uint32_t DeviceIndex, uint32_t StartAddress,
                                       uint32_t* pDataSize, void* pData) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t CustomEEPROMWrite(uint32_t DeviceIndex, uint32_t StartAddress,
                                        uint32_t DataSize, void* pData) KELGUARD_NOEXCEPT;

/* Watchdog. WDGInit first; times are in milliseconds and come back as the
 * whole seconds programmed, times 1000. */
/* Blocks until the board reports its watchdog event (0) or the wait is
 * ended by AbortWDGRequest, Kelguard_CloseDevice or the unload (995). */
KELGUARD_API uint32_t WaitForWDG(uint32_t DeviceIndex) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t AbortWDGRequest(uint32_t DeviceIndex) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t WDGInit(uint32_t DeviceIndex) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t WDGSetTimeout(uint32_t DeviceIndex, double* pMilliseconds) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t WDGSetResetDuration(uint32_t DeviceIndex,
                                          double* pMilliseconds) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t WDGPet(uint32_t DeviceIndex) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t WDGReadTemp(uint32_t DeviceIndex, double* pDegreesF) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t WDGReadStatus(uint32_t DeviceIndex, uint32_t* pStatus) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t WDGStart(uint32_t DeviceIndex) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t WDGStop(uint32_t DeviceIndex) KELGUARD_NOEXCEPT;
/* Arms the watchdog event; a thread of the library then performs Action
 * (KELGUARD_WDG_ flags, 0-5) when the event comes. */
KELGUARD_API uint32_t WDGHandleIRQ(uint32_t DeviceIndex, uint32_t Action) KELGUARD_NOEXCEPT;
/* Reboots the computer at once, with force. */
KELGUARD_API uint32_t EmergencyReboot(void) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t WaitForIRQ(uint32_t DeviceIndex) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t AbortRequest(uint32_t DeviceIndex) KELGUARD_NOEXCEPT;

/* Transport: vendor requests (data stages up to 0xFFFF bytes) and bulk
 * transfers; the endpoint address (PipeID's low byte) gives the direction. */
KELGUARD_API uint32_t GenericVendorRead(uint32_t DeviceIndex, uint8_t Request, uint16_t Value,
                                        uint16_t Index, uint32_t* pDataSize,
                                        void* pData) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t GenericVendorWrite(uint32_t DeviceIndex, uint8_t Request, uint16_t Value,
                                         uint16_t Index, uint32_t DataSize,
                                         void* pData) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t ZBR_GenericBulkIn(uint32_t DeviceIndex, uint32_t PipeID, void* pData,
                                        uint32_t DataSize, uint32_t* pBytesRead) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t ZBR_GenericBulkOut(uint32_t DeviceIndex, uint32_t PipeID, void* pData,
                                         uint32_t DataSize,
                                         uint32_t* pBytesWritten) KELGUARD_NOEXCEPT;
/* Holds the board's USB controller in reset and lets it restart. */
KELGUARD_API uint32_t Kelguard_ResetChip(uint32_t DeviceIndex) KELGUARD_NOEXCEPT;

/* Digital outputs and inputs: bits 0-7. Read clears the latches after
 * reporting them; Peek leaves them. */
KELGUARD_API uint32_t DO_Write1(uint32_t DeviceIndex, uint8_t Bit, uint32_t Value) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t DO_WriteAll(uint32_t DeviceIndex, uint8_t Data) KELGUARD_NOEXCEPT;
/* Debounce: bit n of Debounce for input n; Mask chooses the inputs. */
KELGUARD_API uint32_t DI_SetDebounceSome(uint32_t DeviceIndex, uint8_t Mask,
                                         uint8_t Debounce) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t DI_SetDebounce1(uint32_t DeviceIndex, uint8_t Bit,
                                      uint8_t Debounce) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t DI_SetDebounceAll(uint32_t DeviceIndex, uint8_t Debounce) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t DI_Peek1(uint32_t DeviceIndex, uint8_t Bit, uint32_t* pValue) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t DI_PeekAll(uint32_t DeviceIndex, uint8_t* pData) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t DI_ReadLatched(uint32_t DeviceIndex, uint8_t* pLatchA,
                                     uint8_t* pLatchB) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t DI_Read1(uint32_t DeviceIndex, uint8_t Bit, uint32_t* pValue) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t DI_ReadAll(uint32_t DeviceIndex, uint8_t* pData) KELGUARD_NOEXCEPT;

/* Analog values 0-5: temperature in °C, relative humidity in %, then four
 * inputs in volts; the Ex calls scale the four inputs to the sensors'
 * units. pValues holds six doubles. */
KELGUARD_API uint32_t AI_Read1(uint32_t DeviceIndex, uint8_t Channel, double* pValue) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t AI_ReadAll(uint32_t DeviceIndex, double* pValues) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t AI_Read1Ex(uint32_t DeviceIndex, uint8_t Channel,
                                 double* pValue) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t AI_ReadAllEx(uint32_t DeviceIndex, double* pValues) KELGUARD_NOEXCEPT;

/* Change-of-state events and the time stamp. The waits block until the
 * board's next event, or end with 995 after AbortCOSRequest,
 * Kelguard_CloseDevice or the unload. */
KELGUARD_API uint32_t WaitForCOS(uint32_t DeviceIndex, uint8_t* pData) KELGUARD_NOEXCEPT;
/* Any pointer may be null. pItems receives up to Count (at most 7) items:
 * the inputs, three bytes of the board's, the two latches and one more. */
KELGUARD_API uint32_t WaitForCOSMulti(uint32_t DeviceIndex, uint32_t* pTimestamp, int32_t Count,
                                      uint8_t* pItems, double* pValues) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t AbortCOSRequest(uint32_t DeviceIndex) KELGUARD_NOEXCEPT;
KELGUARD_API uint32_t ReadTimestamp(uint32_t DeviceIndex, uint16_t* pTimestamp) KELGUARD_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KELGUARD_H */
