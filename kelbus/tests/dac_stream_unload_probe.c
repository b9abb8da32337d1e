/* Loads Kelbus by the path in argv[1], opens an analog-output FIFO stream on
 * the only board, queues frames and unloads the library with the stream
 * open: the unload must end the stream's worker, and the library must be
 * gone afterwards. Run with KELSIM='usb pid=0x4001'. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

#include "kelbus.h"

static uint16_t frame[5 * 1000];

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) return 2;
  /* The POSIX way to a function pointer from dlsym. */
  __typeof__(DACOutputOpen)* open;
  __typeof__(DACOutputFrame)* queue;
  *(void**)&open = dlsym(lib, "DACOutputOpen");
  *(void**)&queue = dlsym(lib, "DACOutputFrame");
  if (open == NULL || queue == NULL) return 3;
  double hz = 100000.0;
  if (open(0, &hz) != 0) return 4;
  for (int i = 0; i < 10; ++i)
    if (queue(0, 1000, frame) != 0) return 5;
  if (dlclose(lib) != 0) return 6;
  if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != NULL) return 7;
  printf("unloaded with the stream open at %.1f Hz\n", hz);
  return 0;
}
