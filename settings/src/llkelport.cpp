/*
 * Defines one process-wide entry variable per name in the export list and fills them all from the
 * loaded library; the ready flag is set only when every lookup succeeded.
 */
#include "llkelport.h"

#include "win/module.h"

namespace llkelport {

#define KELPORT_ENTRY(name) decltype(&::name) name = nullptr;
KELPORT_BOUND_EXPORTS(KELPORT_ENTRY)
#undef KELPORT_ENTRY

namespace {
bool ready = false;

template <class F>
bool Bind(HMODULE module, F& entry, const char* name) {
  entry = reinterpret_cast<F>(GetProcAddress(module, name));
  return entry != nullptr;
}
}  // namespace

void LoadKelport(const char* libraryName) {
  if (ready) return;
  HMODULE module = LoadLibraryA(libraryName);
  if (module == nullptr) return;
  bool all = true;
// Bind is on the left of the && so each name is still looked up after an earlier one failed; all
// only records whether every lookup found its export.
#define KELPORT_BIND(name) all = Bind(module, name, #name) && all;
  KELPORT_BOUND_EXPORTS(KELPORT_BIND)
#undef KELPORT_BIND
  ready = all;
}

bool Ready() { return ready; }

intptr_t CardCount(const char* libraryName) {
  LoadKelport(libraryName);
  return ready ? GetNumCards() : 0;
}

}  // namespace llkelport
