// The interrupt wait shared by the wait exports and the worker threads.
#pragma once
#include <cstdint>
#include <optional>

namespace kelport {
// The card's close and abort counts, which a worker thread remembers when
// it is started.
struct TCardEnds {
  uint32_t closes = 0;
  uint32_t aborts = 0;
};

// Waits for the card's next interrupt; with pData, copies count records of
// PPISize bytes there. A worker passes the counts it started under and
// fails (995) once the card has been closed since, instead of re-opening
// it, or aborted since, although its wait had not reached the driver then.
bool InterruptWait(int32_t card, int32_t count, void* pData, std::optional<TCardEnds> since);
// The card's counts now (0 for a bad card number, whose waits fail anyway).
TCardEnds EndsOf(int32_t card);
}  // namespace kelport
