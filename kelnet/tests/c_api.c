/* kelnet.h compiled as C, the way a C caller uses it. */
#include <stddef.h>

#include "kelnet.h"
#include "kelplatform.h"

uint32_t kelnet_c_read_all(const char* host, uint8_t* points, int32_t* size);

uint32_t kelnet_c_read_all(const char* host, uint8_t* points, int32_t* size) {
  KNT_HANDLE h = KNT_Connect(host, 0);
  uint32_t rc;
  if (h == NULL) return GetLastError();
  rc = KNT_DIO_ReadAll(h, size, points);
  KNT_Disconnect(h);
  return rc;
}
