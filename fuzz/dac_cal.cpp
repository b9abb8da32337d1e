// Kelbus: the text of an analog output's channel calibration file, parsed
// into its table. The inputs stay small: a whole table is 65,536 lines, and
// runs that long would be most of the fuzzing time, while every line is
// parsed alike; the library's own tests load whole files.
#include "kelbus/src/dac.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader ends the file's text with a carriage return.
  std::string text = std::string(kelfuzz::Text(data, size)) + '\r';
  // Kept from run to run: the parser fills it in place, so a run does not
  // pay for mapping and unmapping a fresh 128 KiB table.
  static std::vector<uint16_t> table;
  const DWORD rc = kelbus::ParseCalText(text, table);
  kelfuzz::Require(rc == ERROR_HANDLE_EOF || rc == ERROR_INVALID_DATA,
                   "a text of fewer lines than entries gives 38 or 13");
  kelfuzz::Require(table.size() == 65536, "the table has 65,536 entries");
  return 0;
}
