/*
 * Builds the process's one simulated machine from the KELSIM spec, plugging each board onto the
 * bus and adding a port card per card spec ("wdg" gets a watchdog card). It also provides the
 * reset and the driver registration that act on that machine.
 */
#include "kelsim/machine.h"

#include "kelsim/kelsim_env.h"
#include "kelsim/watchdog_card.h"
#include "machine_state.h"

namespace kelsim {

Machine::Machine() {
  const KelsimSpec& spec = Kelsim();
  for (const BoardConfig& board : spec.boards) bus.Plug(board);
  for (const CardSpec& card : spec.cards) {
    const auto base = static_cast<uint16_t>(card.base);
    ports.Add(card.model == "wdg" ? std::make_shared<portio::WatchdogCard>(card.id, base)
                                  : std::make_shared<portio::Card>(card.id, base));
  }
}

Machine& TheMachine() {
  // Never destroyed: files and threads of the process may outlive statics.
  static Machine* const machine = new Machine;
  return *machine;
}

// Clears board and port state in place; the Machine object itself stays.
void ResetMachine() {
  Machine& m = TheMachine();
  m.bus.Reset();
  m.ports.Reset();
}

}  // namespace kelsim

void DriverEntry() {
  kelsim::Machine& m = kelsim::TheMachine();
  win::RegisterDriver(m.usb);
  win::RegisterDriver(m.ports);
}
