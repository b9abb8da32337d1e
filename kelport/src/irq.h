// The interrupt wait shared by the wait exports and the worker threads.
#pragma once
#include <cstdint>
#include <optional>

namespace kelport {
// Waits for the card's next interrupt; with pData, copies count records of
// PPISize bytes there. A worker passes the close count it started under
// and fails (995) once the card has been closed since, instead of
// re-opening it.
bool InterruptWait(int32_t card, int32_t count, void* pData, std::optional<uint32_t> closes);
// The card's close count now (0 for a bad card number, whose waits fail anyway).
uint32_t ClosesOf(int32_t card);
}  // namespace kelport
