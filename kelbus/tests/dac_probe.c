/* Sets analog outputs, loads and clears a channel's calibration table and
 * uses the firmware-2.0 extras as a program does, against the board named
 * in KELSIM: 'usb pid=0x8070 fw20=1'. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "kelbus.h"

/* Drives one board through its analog outputs, a channel calibration table and the firmware-2.0
   extras, printing each call's return code so a run can be compared with the board's replies.
   Calibration writes two temporary table files, one of 65,536 entries and one of 100. It loads
   each into channel 1, then clears the table, and reads the same flash words after every step. */
#define BOARD KELBUS_DI_ONLY

/* Entry i of the table is 3 * i, kept to 16 bits. */
static int WriteCalFile(char* path, unsigned entries) {
  /* mkstemp replaces the XXXXXX in path itself, so path must be a writable array, and afterwards
     it holds the real name that unlink needs. */
  int fd = mkstemp(path);
  if (fd < 0) return 0;
  FILE* f = fdopen(fd, "w");
  if (f == NULL) return 0;
  for (unsigned i = 0; i < entries; ++i) fprintf(f, "%u\r\n", 3 * i);
  return fclose(f) == 0;
}

static void PrintFlashWords(uint32_t address) {
  uint16_t words[2] = {0, 0};
  /* The byte count of words, 4, is passed by address. */
  uint32_t size = sizeof words;
  uint32_t rc = Kelbus_FlashRead(BOARD, address, &size, words);
  printf("flash: %u %u %u\n", (unsigned)rc, (unsigned)words[0], (unsigned)words[1]);
}

static void Calibration(void) {
  char path[] = "/tmp/dac_probe_XXXXXX";
  char shortPath[] = "/tmp/dac_probe_XXXXXX";
  if (!WriteCalFile(path, 65536) || !WriteCalFile(shortPath, 100)) {
    printf("cannot write the files\n");
    return;
  }
  printf("cal file: %u\n", (unsigned)DACSetChannelCal(BOARD, 1, path));
  PrintFlashWords((1u << 17) + 2 * 1000);
  printf("short file: %u\n", (unsigned)DACSetChannelCal(BOARD, 1, shortPath));
  PrintFlashWords((1u << 17) + 2 * 1000);
  /* ":NONE:" in place of a file path clears the channel's table. */
  printf("cleared: %u\n", (unsigned)DACSetChannelCal(BOARD, 1, ":NONE:"));
  PrintFlashWords((1u << 17) + 2 * 1000);
  unlink(path);
  unlink(shortPath);
}

int main(void) {
  /* Two (output, value) pairs: output 3 gets 100 and output 9 gets 200. */
  uint16_t entries[] = {3, 100, 9, 200};
  printf("direct: %u\n", (unsigned)DACDirect(BOARD, 2, 0x1234));
  printf("multi: %u\n", (unsigned)DACMultiDirect(BOARD, entries, 2));
  printf("past the outputs: %u\n", (unsigned)DACDirect(BOARD, 16, 1));
  printf("range: %u\n", (unsigned)DACSetBoardRange(BOARD, 3));
  Calibration();

  double hz = 1000.0;
  uint32_t rc = Kelbus_SetGlobalTickRate(BOARD, &hz);
  printf("tick: %u %.1f\n", (unsigned)rc, hz);
  uint8_t pwm[5] = {1, 2, 3, 4, 5};
  uint32_t size = 5;
  rc = DIO_PWM_Start(BOARD, pwm, &size);
  printf("pwm: %u %u\n", (unsigned)rc, (unsigned)size);
  printf("pet: %u %u\n", (unsigned)WDG_Pet(BOARD, 0), (unsigned)WDG_Pet(BOARD, 1));
  printf("tick divisor: %u\n", (unsigned)DIO_Automap_SetTickDivisor(BOARD, 1));
  return 0;
}
