/* What a program meets when it names a pipe, a link to a device or a folder
 * where a file belongs, for every call of Kelbus that reads a file: each
 * returns the error a missing file gives, without waiting on the pipe or
 * reading the device. Should a call wait or read without end, the alarm or
 * the memory limit ends the probe before it prints its line. Run with
 * KELSIM='usb pid=0x8040; usb pid=0x8070; usb pid=0x8045 transport=loader'. */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelbus.h"
#include "kelplatform.h"

enum { AnalogBoard = 0, OutputBoard = 1, SecondsPerRow = 5 };

/* The sanitizers reserve more address space than any limit would allow. */
static void LimitMemory(void) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  struct rlimit limit = {512u << 20, 512u << 20};
  setrlimit(RLIMIT_DATA, &limit);
#endif
}

static void Row(const char* kind, const char* name, const char* save) {
  uint8_t block[20] = {0};
  uint32_t size = sizeof block;
  double hz = 1000;
  char list[160];
  snprintf(list, sizeof list, "; one bare controller\r\n8045=%s\r\n", name);
  alarm(SecondsPerRow);
  unsigned cal = ADC_SetCal(AnalogBoard, name);
  unsigned calSave = ADC_SetCalAndSave(AnalogBoard, name, save);
  unsigned init = ADC_Initialize(AnalogBoard, NULL, NULL, name);
  unsigned ring = ADC_FullStartRing(AnalogBoard, block, &size, name, &hz, 1u << 20, 4);
  unsigned dac = DACSetChannelCal(OutputBoard, 0, name);
  unsigned loaded = Kelbus_UploadZembraFirmwaresByPID(list);
  unsigned error = GetLastError();
  alarm(0);
  printf("%s: cal %u save %u init %u ring %u dac %u firmware %u/%u\n", kind, cal, calSave, init,
         ring, dac, loaded, error);
}

int main(void) {
  char dir[] = "/tmp/kelbus-files-probe-XXXXXX";
  char fifo[64], zero[64], save[64], shortFile[64];
  LimitMemory();
  if (mkdtemp(dir) == NULL) return 1;
  snprintf(fifo, sizeof fifo, "%s/pipe", dir);
  snprintf(zero, sizeof zero, "%s/zero", dir);
  snprintf(save, sizeof save, "%s/save.cal", dir);
  snprintf(shortFile, sizeof shortFile, "%s/short", dir);
  if (mkfifo(fifo, 0600) != 0 || symlink("/dev/zero", zero) != 0) return 2;
  FILE* f = fopen(shortFile, "w");
  if (f == NULL || fputs("1\r\n", f) < 0 || fclose(f) != 0) return 3;
  printf("mask: 0x%08X\n", (unsigned)GetDevices());
  Row("pipe", fifo, save);
  Row("zero", zero, save);
  Row("folder", dir, save);
  Row("missing", save, save);
  /* A regular file is read: these calls reach their file, on boards that are there. */
  Row("short", shortFile, save);
  /* A pipe as the save file would take the tables only while someone reads. */
  alarm(SecondsPerRow);
  printf("save to a pipe: %u\n", (unsigned)ADC_SetCalAndSave(AnalogBoard, ":1TO1:", fifo));
  alarm(0);
  unlink(fifo);
  unlink(zero);
  unlink(save);
  unlink(shortFile);
  rmdir(dir);
  return 0;
}
