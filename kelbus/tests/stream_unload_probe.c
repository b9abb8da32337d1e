/* Loads Kelbus by the path in argv[1], opens a reading digital stream, moves
 * one frame through it, and unloads the library with the stream still open:
 * the unload must end cleanly and leave the library gone. Run with
 * KELSIM='usb pid=0x800C'. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

#include "kelbus.h"

static uint16_t frame[256];

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) return 2;
  __typeof__(DIO_StreamOpen)* open;
  __typeof__(DIO_StreamSetClocks)* clocks;
  __typeof__(DIO_StreamFrame)* frameCall;
  *(void**)&open = dlsym(lib, "DIO_StreamOpen");
  *(void**)&clocks = dlsym(lib, "DIO_StreamSetClocks");
  *(void**)&frameCall = dlsym(lib, "DIO_StreamFrame");
  if (open == NULL || clocks == NULL || frameCall == NULL) return 3;
  double readHz = 1000000.0;
  double writeHz = 0.0;
  uint32_t moved = 0;
  if (open(0, 1) != 0) return 4;
  if (clocks(0, &readHz, &writeHz) != 0) return 5;
  if (frameCall(0, 256, frame, &moved) != 0 || moved != sizeof frame) return 6;
  if (dlclose(lib) != 0) return 7;
  if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != NULL) return 8;
  printf("unloaded with the stream open after %u bytes\n", (unsigned)moved);
  return 0;
}
