/* Ends a program while a ring acquisition streams, many times over, each
 * time in a fresh process: "exit LIB" returns from main, "unload LIB"
 * unloads the library (which must then be gone). Either way the library's
 * end must stop the stream's threads before it frees the ring they write,
 * and the process must end cleanly. A crash shows in some runs only, so
 * the probe runs itself Runs times and reports how many ended cleanly.
 * Run with every input of a 16-channel board counting:
 * KELSIM='usb pid=0x8040 ch0=count ... ch15=count'. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kelbus.h"

enum { Runs = 40, Channels = 16, Scans = 64 };

struct Kelbus {
  void* lib;
  __typeof__(ADC_SetConfig)* setConfig;
  __typeof__(ADC_BulkContinuousRingStart)* ringStart;
  __typeof__(ADC_ReadData)* readData;
};

static int Bind(struct Kelbus* k, const char* path) {
  k->lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (k->lib == NULL) return 0;
  *(void**)&k->setConfig = dlsym(k->lib, "ADC_SetConfig");
  *(void**)&k->ringStart = dlsym(k->lib, "ADC_BulkContinuousRingStart");
  *(void**)&k->readData = dlsym(k->lib, "ADC_ReadData");
  return k->setConfig != NULL && k->ringStart != NULL && k->readData != NULL;
}

/* Starts the ring on channels 0-15, 0-10 V, and checks that it fills with
 * whole scans: each channel's count is its conversion's index. */
static int Stream(const struct Kelbus* k) {
  uint8_t block[20] = {0};
  uint32_t size = sizeof block;
  double volts[Scans * Channels];
  uint32_t scans = Scans;
  block[18] = 0xF0;
  if (k->setConfig(0, block, &size) != 0) return 10;
  if (k->ringStart(0, 8192, 0) != 0) return 11;
  if (k->readData(0, block, &scans, volts, -30) != 0 || scans != Scans) return 12;
  for (int s = 0; s < Scans; ++s) {
    const long first = (long)(volts[s * Channels] * 6553.6 + 0.5);
    if (first % Channels != 0) return 13;
    for (int c = 1; c < Channels; ++c)
      if ((long)(volts[s * Channels + c] * 6553.6 + 0.5) != first + c) return 13;
  }
  return 0;
}

static int Once(const char* mode, const char* path) {
  struct Kelbus k;
  if (!Bind(&k, path)) return 2;
  const int r = Stream(&k);
  if (r != 0) return r;
  if (strcmp(mode, "exit") == 0) return 0;
  if (dlclose(k.lib) != 0) return 3;
  if (dlopen(path, RTLD_NOW | RTLD_NOLOAD) != NULL) return 4;
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[3], "once") == 0) return Once(argv[1], argv[2]);
  if (argc != 3) return 1;
  int clean = 0;
  for (int i = 0; i < Runs; ++i) {
    fflush(stdout);
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      execl("/proc/self/exe", argv[0], argv[1], argv[2], "once", (char*)NULL);
      _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return 1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      ++clean;
    else if (WIFSIGNALED(status))
      printf("run %d: signal %d\n", i, WTERMSIG(status));
    else
      printf("run %d: exit code %d\n", i, WEXITSTATUS(status));
  }
  printf("%s with a ring running: %d of %d clean\n", argv[1], clean, Runs);
  return 0;
}
