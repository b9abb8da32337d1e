/* Loads Kelport as a program does and prints the cards it lists, set up only
 * through KELSIM: for each card its ID and base, then counter 1 of its 8254
 * read back after WDGSetTimeout loaded it with 14 (a watchdog card answers
 * 0E 00; a plain card's ports are latches and answer the last byte written). */
#include <stdint.h>
#include <stdio.h>

#include "kelport.h"

int main(void) {
  const intptr_t cards = GetNumCards();
  printf("cards: %d\n", (int)cards);
  for (int32_t card = 0; card < cards; ++card) {
    uint32_t id = 0, base = 0;
    if (QueryCardInfo(card, &id, &base, 0, 0) != KELPORT_TRUE) return 1;
    if (WDGInit(card) != KELPORT_TRUE || WDGSetTimeout(card, 1000, 0.894886) == 0.0) return 2;
    const unsigned low = RelInPortB(card, 1);
    const unsigned high = RelInPortB(card, 1);
    printf("card %d: %04X %04X counter1: %02X %02X\n", (int)card, (unsigned)id, (unsigned)base,
           low, high);
  }
  return 0;
}
