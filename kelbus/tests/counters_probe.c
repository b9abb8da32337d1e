/* Uses the counters, the serial-number lookup and the custom EEPROM area as
 * a program does, against two boards named in KELSIM:
 * 'usb pid=0x8020 serial=0x1234; usb pid=0x8040 serial=0xABCD'. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kelbus.h"
#include "kelplatform.h"

/* Reads slot 1's serial, then looks slots up by serial; 0xABCD and 0x1234 are the two serials
   KELSIM gives its boards, and 7 matches neither, so the last result is printed in hex. */
static void Serials(void) {
  uint64_t serial = 0;
  uint32_t rc = GetDeviceSerialNumber(1, &serial);
  printf("serial of slot 1: %u 0x%llX\n", (unsigned)rc, (unsigned long long)serial);
  printf("by serial: %u %u 0x%X\n", (unsigned)GetDeviceBySerialNumber(0xABCD),
         (unsigned)GetDeviceBySerialNumber(0x1234), (unsigned)GetDeviceBySerialNumber(7));
}

/* The custom-area size is in and out: it asks for 5 bytes and holds the count read. The 8 zeroed
   bytes of back keep the 5 read bytes NUL-terminated for %s. */
static void Custom(void) {
  char text[] = "hello";
  char back[8] = {0};
  uint32_t size = 5;
  printf("custom write: %u\n", (unsigned)CustomEEPROMWrite(1, 10, 5, text));
  uint32_t rc = CustomEEPROMRead(1, 10, &size, back);
  printf("custom read: %u %u %s\n", (unsigned)rc, (unsigned)size, back);
  /* Looks for a board whose custom area holds the same 5 bytes at offset 10, then prints the
     library's last error alongside the slot it returns. */
  uint32_t slot = GetDeviceByEEPROMData(10, 5, text);
  printf("by contents: %u last error %u\n", (unsigned)slot, (unsigned)GetLastError());
  size = 7;
  printf("past the area: %u\n", (unsigned)CustomEEPROMRead(1, 250, &size, back));
}

/* All counter calls go to slot 0. The pulse-width monitor is started, read once and stopped twice,
   so the last stop runs with no monitor left. */
static void Counters(void) {
  uint16_t value = 0;
  printf("mode and load: %u\n", (unsigned)CTR_8254ModeLoad(0, 0, 4, 2, 1234));
  uint32_t rc = CTR_8254Read(0, 1, 1, &value);
  printf("read back: %u %u\n", (unsigned)rc, (unsigned)value);
  /* Hz is passed by address: the call writes back the rate the counters reach, which is what gets
     printed. */
  double hz = 1000;
  rc = CTR_StartOutputFreq(0, 2, &hz);
  printf("output: %u %.1f Hz\n", (unsigned)rc, hz);
  hz = 0.001;
  printf("too slow: %u\n", (unsigned)CTR_StartOutputFreq(0, 2, &hz));
  printf("monitor: %u", (unsigned)CTR_StartMeasuringPulseWidth(0));
  printf(" %u", (unsigned)CTR_GetPulseWidthMeasurement(0, 0, 4, &value));
  printf(" %u", (unsigned)CTR_StopMeasuringPulseWidth(0));
  printf(" %u\n", (unsigned)CTR_StopMeasuringPulseWidth(0));
}

int main(void) {
  Serials();
  Custom();
  Counters();
  return 0;
}
