/* Uses Kelguard as a program does, against one simulated watchdog board
 * named in KELSIM ('usb pid=0x8080 serial=0x77'), with KEL_POWER_LOG naming
 * a file: arms the watchdog to reboot with force when it runs out, lets it
 * run out, waits until the power stand-in has recorded the reboot, then
 * waits for a change of state and ends that wait from another thread. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kelguard.h"

static void Pause(void) {
  struct timespec t = {0, 20 * 1000 * 1000};
  nanosleep(&t, NULL);
}

/* The line of the power log that starts with `prefix`, waited for at most
 * 30 s. */
static int FindLogged(const char* prefix, char* line, size_t size) {
  const char* path = getenv("KEL_POWER_LOG");
  for (int i = 0; path != NULL && i < 1500; ++i, Pause()) {
    FILE* f = fopen(path, "r");
    if (f == NULL) continue;
    int found = 0;
    while (!found && fgets(line, (int)size, f) != NULL) found = strncmp(line, prefix, strlen(prefix)) == 0;
    fclose(f);
    if (found) return 1;
  }
  return 0;
}

static void* WaitForChange(void* result) {
  uint8_t inputs = 0xEE;
  *(uint32_t*)result = WaitForCOS(0, &inputs);
  return NULL;
}

int main(void) {
  const char* log = getenv("KEL_POWER_LOG");
  if (log != NULL) remove(log);
  char name[32] = {0};
  uint32_t nameSize = sizeof name;
  uint64_t serial = 0;
  printf("cards: %u\n", (unsigned)GetNumCards());
  uint32_t rc = QueryCardName(0, &nameSize, name);
  printf("name: %u %s\n", (unsigned)rc, name);
  rc = QuerySerialNumber(0, &serial);
  printf("serial: %u 0x%llX\n", (unsigned)rc, (unsigned long long)serial);

  double ms = 1400;
  printf("init: %u\n", (unsigned)WDGInit(0));
  rc = WDGSetTimeout(0, &ms);
  printf("time-out: %u %.0f ms\n", (unsigned)rc, ms);
  printf("armed: %u\n", (unsigned)WDGHandleIRQ(0, KELGUARD_WDG_STOP | KELGUARD_WDG_FORCE));
  printf("started: %u\n", (unsigned)WDGStart(0));
  uint32_t status = 0;
  for (int i = 0; i < 1500 && WDGReadStatus(0, &status) == 0 && (status & 4) == 0; ++i) Pause();
  printf("ran out: %s\n", (status & 4) != 0 ? "yes" : "no");
  char line[128] = {0};
  printf("power log: %s", FindLogged("ExitWindowsEx", line, sizeof line) ? line : "nothing\n");

  uint32_t result = 0;
  pthread_t waiter;
  pthread_create(&waiter, NULL, WaitForChange, &result);
  /* The board keeps an end-of-wait record until a wait takes it, so the
   * abort may come before the wait has begun. */
  printf("abort: %u\n", (unsigned)AbortCOSRequest(0));
  pthread_join(waiter, NULL);
  printf("change wait: %u\n", (unsigned)result);
  printf("closed: %u\n", (unsigned)Kelguard_CloseDevice(0));
  return 0;
}
