/* Kelbus and Kelguard in one program, as the README shows it. The two
 * libraries export some of the same names (GetDeviceBySerialNumber,
 * GenericVendorRead, ...): linked, a program would call whichever the linker
 * found first. Loaded each with dlopen(RTLD_LOCAL) and bound with dlsym on its
 * own handle, each call reaches its own library. Run with
 * KELSIM='usb pid=0x8040 serial=0x40; usb pid=0x8080 serial=0x80': Kelbus
 * takes both boards, Kelguard only the watchdog board. */
#define _GNU_SOURCE /* dladdr */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef uint32_t (*TBySerial)(uint64_t Serial);
typedef uint32_t (*TGetDevices)(void);
typedef uint32_t (*TWDGInit)(uint32_t DeviceIndex);

static void* Load(const char* file) {
  void* lib = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) printf("%s: %s\n", file, dlerror());
  return lib;
}

/* The POSIX way to a function pointer from dlsym. */
static void Bind(void* lib, const char* name, void* fn) {
  *(void**)fn = dlsym(lib, name);
  if (*(void**)fn == NULL) printf("%s: %s\n", name, dlerror());
}

/* What a call returned against what it should have: 1 when they differ. */
static int Differs(const char* what, uint32_t got, uint32_t want) {
  printf("%s: 0x%08X\n", what, (unsigned)got);
  if (got == want) return 0;
  printf("  should be 0x%08X\n", (unsigned)want);
  return 1;
}

/* The library that holds the code at `address` is `file` (any version). */
static int NotIn(void* address, const char* file) {
  Dl_info info;
  const char* name = "?";
  if (dladdr(address, &info) != 0 && info.dli_fname != NULL) {
    const char* slash = strrchr(info.dli_fname, '/');
    name = slash != NULL ? slash + 1 : info.dli_fname;
  }
  printf("  in %s\n", name);
  return strncmp(name, file, strlen(file)) != 0;
}

int main(void) {
  void* kelbus = Load("libkelbus.so.1");
  void* kelguard = Load("libkelguard.so.1");
  if (kelbus == NULL || kelguard == NULL) return 1;
  TBySerial busBySerial = NULL, guardBySerial = NULL;
  TGetDevices getDevices = NULL;
  TWDGInit wdgInit = NULL;
  Bind(kelbus, "GetDeviceBySerialNumber", &busBySerial);
  Bind(kelbus, "GetDevices", &getDevices);
  Bind(kelguard, "GetDeviceBySerialNumber", &guardBySerial);
  Bind(kelguard, "WDGInit", &wdgInit);
  if (!busBySerial || !getDevices || !guardBySerial || !wdgInit) return 1;
  int wrong = Differs("Kelbus's boards", getDevices(), 0x3);
  wrong += Differs("Kelbus's slot of serial 0x40", busBySerial(0x40), 0);
  wrong += Differs("Kelbus's slot of serial 0x80", busBySerial(0x80), 1);
  wrong += NotIn(*(void**)&busBySerial, "libkelbus.so");
  wrong += Differs("Kelguard's slot of serial 0x40", guardBySerial(0x40), 0xFFFFFFFF);
  wrong += Differs("Kelguard's slot of serial 0x80", guardBySerial(0x80), 0);
  wrong += NotIn(*(void**)&guardBySerial, "libkelguard.so");
  wrong += Differs("Kelguard's WDGInit on its slot 0", wdgInit(0), 0);
  if (dlclose(kelguard) != 0 || dlclose(kelbus) != 0) return 1;
  if (wrong == 0) printf("each call reached its own library\n");
  return wrong != 0;
}
