// Run-time binding of the port-I/O library by its file name, as the setup
// guide uses it: one process-wide entry variable per bound export, and a
// ready flag set only once every one of them was found.
#pragma once
#include <cstdint>

#include "kelport.h"

// The exports bound, in the order they are looked up.
#define KELPORT_BOUND_EXPORTS(X)                                                                \
  X(GetNumCards) X(QueryCardInfo) X(QueryBARBase) X(WaitForIRQ) X(COSWaitForIRQ)                \
  X(WDGHandleIRQ) X(AbortRequest) X(CloseCard) X(WDGInit) X(WDGSetTimeout)                      \
  X(WDGSetResetDuration) X(WDGPet) X(WDGReadTemp) X(WDGReadStatus) X(WDGStart) X(WDGStop)       \
  X(EmergencyReboot) X(InPortB) X(OutPortB) X(InPort) X(OutPort) X(InPortL) X(OutPortL)         \
  X(InPortDWord) X(OutPortDWord) X(RelInPortB) X(RelOutPortB) X(RelInPort) X(RelOutPort)        \
  X(RelInPortL) X(RelOutPortL) X(RelInPortDWord) X(RelOutPortDWord)

namespace llkelport {

#define KELPORT_ENTRY(name) extern decltype(&::name) name;
KELPORT_BOUND_EXPORTS(KELPORT_ENTRY)
#undef KELPORT_ENTRY

inline constexpr const char* kLibraryName = "Kelport.dll";

// Loads the library (from the program's own folder, never the current one)
// and binds every export, unless the binding is ready already. A missing
// library or name leaves it unready, silently; the library is never released.
void LoadKelport(const char* libraryName = kLibraryName);
bool Ready();
// The number of cards the library found when it was loaded; 0 when the
// binding is not ready.
intptr_t CardCount(const char* libraryName = kLibraryName);

}  // namespace llkelport
