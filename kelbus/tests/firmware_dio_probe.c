/* What a program does with a board that has no firmware yet: it names the
 * board's Intel HEX file in a firmware list, the board comes back as its
 * product, and its digital lines are then written and read. The probe
 * writes the HEX file itself, into a folder of its own. Run with
 * KELSIM='usb pid=0x0003 transport=loader'. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kelbus.h"
#include "kelplatform.h"

/* One Intel HEX data record, with its byte count and checksum. */
static void record(FILE* f, uint16_t addr, const uint8_t* data, uint8_t n) {
  uint8_t sum = (uint8_t)(n + (addr >> 8) + (addr & 0xFF));
  fprintf(f, ":%02X%04X00", n, addr);
  for (uint8_t i = 0; i < n; ++i) {
    fprintf(f, "%02X", data[i]);
    sum = (uint8_t)(sum + data[i]);
  }
  fprintf(f, "%02X\r\n", (uint8_t)-sum);
}

int main(void) {
  /* A jump at 0, and the USB device descriptor of product 0x8003. */
  static const uint8_t code[] = {0x02, 0x00, 0x80};
  static const uint8_t descriptor[] = {18, 1, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, 0, 0,
                                       0x03, 0x80, 0x00, 0x01, 1, 2, 3, 1};
  char dir[] = "/tmp/firmware-probe-XXXXXX";
  char hex[64];
  char list[128];
  if (mkdtemp(dir) == NULL) return 1;
  snprintf(hex, sizeof hex, "%s/fw.hex", dir);
  FILE* f = fopen(hex, "w");
  if (f == NULL) return 2;
  record(f, 0x0000, code, sizeof code);
  record(f, 0x0100, descriptor, sizeof descriptor);
  fputs(":00000001FF\r\n", f);
  fclose(f);
  snprintf(list, sizeof list, "; the 12-byte digital board\r\n8003=%s\r\n", hex);

  uint32_t loaded = Kelbus_UploadZembraFirmwaresByPID(list);
  printf("loaded: %u error: %u\n", (unsigned)loaded, (unsigned)GetLastError());
  unlink(hex);
  rmdir(dir);
  printf("mask: 0x%08X\n", (unsigned)GetDevices());
  uint32_t pid = 0, bytes = 0;
  if (QueryDeviceInfo(0, &pid, NULL, NULL, &bytes, NULL) != 0) return 3;
  printf("pid: %04X bytes: %u\n", (unsigned)pid, (unsigned)bytes);

  uint8_t outputs[2] = {0xFF, 0xFF}, data[12] = {0}, read[12] = {0};
  uint32_t rc = DIO_Configure(0, 0, outputs, data);
  for (uint8_t i = 0; i < 12; ++i) data[i] = (uint8_t)(0x11 * i);
  uint32_t rcWrite = DIO_WriteAll(0, data);
  uint32_t rcBit = DIO_Write1(0, 94, 1);
  uint32_t rcRead = DIO_ReadAll(0, read);
  printf("results: %u %u %u %u\nread:", (unsigned)rc, (unsigned)rcWrite, (unsigned)rcBit,
         (unsigned)rcRead);
  for (int i = 0; i < 12; ++i) printf(" %02X", read[i]);
  uint8_t bit = 0;
  printf("\nbit 94: %u (%u)\n", (unsigned)(DIO_Read1(0, 94, &bit) == 0 ? bit : 9),
         (unsigned)DIO_Read1(0, 96, &bit));
  return 0;
}
