/* Kelplatform: what C programs call of the platform under the Kel libraries.
 *
 * A function of Kelbus, Kelguard, Kelport or Kelnet that fails leaves its
 * reason in the calling thread's last error, a Windows error number, as on
 * Windows: read it with GetLastError right after the call. The thread's last
 * error is one per thread for the whole process, whichever library set it. */
#ifndef KELPLATFORM_H
#define KELPLATFORM_H

#include <stdint.h>

#if defined(__GNUC__)
#define KELPLATFORM_API __attribute__((visibility("default")))
#else
#define KELPLATFORM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

KELPLATFORM_API uint32_t GetLastError(void); /* the calling thread's last error */
KELPLATFORM_API void SetLastError(uint32_t error);

#ifdef __cplusplus
}
#endif

#endif /* KELPLATFORM_H */
