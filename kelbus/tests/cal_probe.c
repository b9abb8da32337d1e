/* A program that calibrates the board KELSIM names, as a C caller does: the
 * support query, ":AUTO:" with a save file, the saved file's size, and the
 * same file loaded back. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "kelbus.h"

int main(void) {
  char path[] = "/tmp/kelbus_cal_probe_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  printf("query: %u\n", (unsigned)ADC_QueryCal(KELBUS_DI_ONLY));
  printf("auto: %u\n", (unsigned)ADC_SetCalAndSave(KELBUS_DI_ONLY, ":AUTO:", path));
  FILE* f = fopen(path, "rb");
  long size = -1;
  if (f != NULL && fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (f != NULL) fclose(f);
  printf("saved: %ld\n", size);
  printf("load: %u\n", (unsigned)ADC_SetCal(KELBUS_DI_ONLY, path));
  printf("lower case: %u\n", (unsigned)ADC_SetCal(KELBUS_DI_ONLY, ":norm:"));
  unlink(path);
  return 0;
}
