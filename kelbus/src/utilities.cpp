// Device-wide utilities: the chip reset (shared with the watchdog library,
// usb_shared.h).
#include "usb_layer.h"

namespace kelbus::api {

uint32_t Kelbus_ResetChip(uint32_t DeviceIndex) {
  return Guarded([&] { return shared::ResetChip<TKelbusLayer>(DeviceIndex); });
}

}  // namespace kelbus::api
