// The simulated machine's parts, one per process.
#pragma once
#include "kelsim/usb.h"
#include "port_driver.h"
#include "usb_driver.h"

namespace kelsim {

struct Machine {
  Machine();
  Bus bus;
  UsbDriver usb{bus};
  portio::PortDriver ports;
};

// Started on first use, with KELSIM's devices plugged.
Machine& TheMachine();

}  // namespace kelsim
