/* Kelport: host library of the PCI and ISA cards, over the port-I/O driver.
 *
 * Port reads return the value read; port writes and block reads return 0;
 * all return KELPORT_FAIL (0xAA55) on failure. Card, interrupt and watchdog
 * calls return KELPORT_TRUE (0xFFFFFFFF) or 0 (false); CloseCard returns 1
 * for success. On failure the reason is left in the thread's last error.
 * A card is its 0-based number in the card list, which is built once when
 * the library is loaded. Every function also exists under its name with "_"
 * in front and with "VB" in front, except VBStartIRQCallback (that name only).
 * The double-word port calls also answer to their DWord names. */
#ifndef KELPORT_H
#define KELPORT_H

#include <stdint.h>

#if defined(__GNUC__)
#define KELPORT_API __attribute__((visibility("default")))
#else
#define KELPORT_API
#endif

/* The callback and VBStartIRQCallback use the standard Windows convention:
 * callee-cleans in a 32-bit x86 build, as every "VB" name is. */
#if defined(__i386__)
#define KELPORT_STDCALL __attribute__((stdcall))
#else
#define KELPORT_STDCALL
#endif

/* No function lets an exception out: C++ callers see them noexcept. */
#ifdef __cplusplus
#define KELPORT_NOEXCEPT noexcept
#else
#define KELPORT_NOEXCEPT
#endif

#define KELPORT_FAIL 0xAA55u
#define KELPORT_TRUE 0xFFFFFFFFu

/* WDGHandleIRQ actions (may be combined, 0-5). */
#define KELPORT_WDG_STOP 1u     /* stop the watchdog; a shutdown becomes a reboot */
#define KELPORT_WDG_SHUTDOWN 2u /* shut down (a reboot on Windows XP and later) */
#define KELPORT_WDG_FORCE 4u    /* force it */

#ifdef __cplusplus
extern "C" {
#endif

typedef void(KELPORT_STDCALL* TIRQCallback)(uint32_t Context);

/* Absolute port I/O, on the driver's core device */
KELPORT_API uint16_t InPortB(uint16_t Port) KELPORT_NOEXCEPT;
KELPORT_API uint16_t InPort(uint16_t Port) KELPORT_NOEXCEPT;
KELPORT_API uint32_t InPortL(uint16_t Port) KELPORT_NOEXCEPT;
KELPORT_API uint32_t InPortDWord(uint16_t Port) KELPORT_NOEXCEPT;
KELPORT_API uint16_t OutPortB(uint16_t Port, uint8_t Value) KELPORT_NOEXCEPT;
KELPORT_API uint16_t OutPort(uint16_t Port, uint16_t Value) KELPORT_NOEXCEPT;
KELPORT_API uint16_t OutPortL(uint16_t Port, uint32_t Value) KELPORT_NOEXCEPT;
KELPORT_API uint16_t OutPortDWord(uint16_t Port, uint32_t Value) KELPORT_NOEXCEPT;
/* Count items of 1, 2 or 4 bytes into pData (count x width bytes). */
KELPORT_API uint32_t INSB(uint16_t Port, int32_t Count, void* pData) KELPORT_NOEXCEPT;
KELPORT_API uint32_t INSW(uint16_t Port, int32_t Count, void* pData) KELPORT_NOEXCEPT;
KELPORT_API uint32_t INSL(uint16_t Port, int32_t Count, void* pData) KELPORT_NOEXCEPT;

/* Port I/O relative to a card's base */
KELPORT_API uint16_t RelInPortB(int32_t CardNum, uint16_t Offset) KELPORT_NOEXCEPT;
KELPORT_API uint16_t RelInPort(int32_t CardNum, uint16_t Offset) KELPORT_NOEXCEPT;
KELPORT_API uint32_t RelInPortL(int32_t CardNum, uint16_t Offset) KELPORT_NOEXCEPT;
KELPORT_API uint32_t RelInPortDWord(int32_t CardNum, uint16_t Offset) KELPORT_NOEXCEPT;
KELPORT_API uint16_t RelOutPortB(int32_t CardNum, uint16_t Offset, uint8_t Value) KELPORT_NOEXCEPT;
KELPORT_API uint16_t RelOutPort(int32_t CardNum, uint16_t Offset, uint16_t Value) KELPORT_NOEXCEPT;
KELPORT_API uint16_t RelOutPortL(int32_t CardNum, uint16_t Offset, uint32_t Value) KELPORT_NOEXCEPT;
KELPORT_API uint16_t RelOutPortDWord(int32_t CardNum, uint16_t Offset,
                                     uint32_t Value) KELPORT_NOEXCEPT;
KELPORT_API uint32_t RelINSB(int32_t CardNum, uint16_t Offset, int32_t Count,
                             void* pData) KELPORT_NOEXCEPT;
KELPORT_API uint32_t RelINSW(int32_t CardNum, uint16_t Offset, int32_t Count,
                             void* pData) KELPORT_NOEXCEPT;
KELPORT_API uint32_t RelINSL(int32_t CardNum, uint16_t Offset, int32_t Count,
                             void* pData) KELPORT_NOEXCEPT;
/* Writes n bytes, in order, to one offset. */
KELPORT_API uint16_t QVR_RelOutPortMB(int32_t CardNum, uint16_t Offset, uint8_t n,
                                      const void* pData) KELPORT_NOEXCEPT;
KELPORT_API uint16_t QVR_RelOutPortMB2(int32_t CardNum, uint16_t Offset,
                                       uint16_t Value) KELPORT_NOEXCEPT;
KELPORT_API uint16_t QVR_RelOutPortMB3(int32_t CardNum, uint16_t Offset,
                                       uint32_t Value) KELPORT_NOEXCEPT;
KELPORT_API uint16_t QVR_RelOutPortMB4(int32_t CardNum, uint16_t Offset,
                                       uint32_t Value) KELPORT_NOEXCEPT;

/* Cards */
KELPORT_API intptr_t GetNumCards(void) KELPORT_NOEXCEPT;
/* *pNameSize: in the size of pName in bytes, out the bytes the name needs
 * with its NUL. The name is copied NUL-terminated only when it fits. */
KELPORT_API uint32_t QueryCardInfo(int32_t CardNum, uint32_t* pDeviceID, uint32_t* pBase,
                                   int32_t* pNameSize, uint8_t* pName) KELPORT_NOEXCEPT;
KELPORT_API uint32_t QueryBARBase(int32_t CardNum, uint32_t BAR, uint32_t* pBase) KELPORT_NOEXCEPT;
KELPORT_API uint32_t CloseCard(int32_t CardNum) KELPORT_NOEXCEPT;

/* Interrupts and change of state */
KELPORT_API uint32_t WaitForIRQ(int32_t CardNum) KELPORT_NOEXCEPT;
/* pData receives Count records of the size SetCOSScheme reported (3 by default). */
KELPORT_API uint32_t COSWaitForIRQ(int32_t CardNum, int32_t Count, void* pData) KELPORT_NOEXCEPT;
KELPORT_API uint32_t SetCOSScheme(int32_t CardNum, uint32_t Scheme) KELPORT_NOEXCEPT;
/* Ends the card's waits in progress (they fail with 995) and the library's
 * own threads started on the card before it (VBStartIRQCallback,
 * WDGHandleIRQ), even one whose wait had not yet reached the driver. A
 * caller's WaitForIRQ or COSWaitForIRQ that has not yet reached the driver
 * is not ended, as a cancel ends only the requests in progress: a thread
 * that aborts another's wait makes sure the wait has begun, or aborts
 * again until that thread has returned. */
KELPORT_API uint32_t AbortRequest(int32_t CardNum) KELPORT_NOEXCEPT;
KELPORT_API uint32_t ForgetIRP(int32_t CardNum) KELPORT_NOEXCEPT;
KELPORT_API uint32_t PollForIRQ(int32_t CardNum) KELPORT_NOEXCEPT;
/* Calls Callback(Context) on a thread of its own after every interrupt,
 * until a wait fails (AbortRequest, CloseCard). */
KELPORT_API uint32_t KELPORT_STDCALL VBStartIRQCallback(int32_t CardNum, TIRQCallback Callback,
                                                        uint32_t Context) KELPORT_NOEXCEPT;

/* PCI watchdog card (prepare with WDGInit; MHz is the card's clock) */
KELPORT_API uint32_t WDGInit(int32_t CardNum) KELPORT_NOEXCEPT;
KELPORT_API double WDGSetTimeout(int32_t CardNum, double ms, double MHz) KELPORT_NOEXCEPT;
KELPORT_API double WDGSetResetDuration(int32_t CardNum, double ms, double MHz) KELPORT_NOEXCEPT;
KELPORT_API uint32_t WDGPet(int32_t CardNum) KELPORT_NOEXCEPT;
KELPORT_API uint32_t WDGStart(int32_t CardNum) KELPORT_NOEXCEPT;
KELPORT_API uint32_t WDGStop(int32_t CardNum) KELPORT_NOEXCEPT;
KELPORT_API uint32_t WDGReadStatus(int32_t CardNum)
    KELPORT_NOEXCEPT; /* 4096 when the card is not ready */
KELPORT_API double WDGReadTemp(int32_t CardNum) KELPORT_NOEXCEPT; /* 0.0 on failure */
/* Returns the handle of the thread that acts on the card's next interrupt. */
KELPORT_API uint32_t WDGHandleIRQ(int32_t CardNum, uint32_t Action) KELPORT_NOEXCEPT;
KELPORT_API uint32_t EmergencyReboot(void) KELPORT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KELPORT_H */
