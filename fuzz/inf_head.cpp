// The uninstaller's driver sweep: an .INF file found under the Windows
// folder, selected or passed over by the names in its head.
#include "driversweep.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kelfuzz::TempFile inf("OEM1.INF");
  inf.Write(kelfuzz::Text(data, size));
  kelfuzz::Require(uninstall::ReadInfHead(inf.Path()).size() == std::min<size_t>(size, 80),
                   "the head is the file's first 80 bytes");
  const std::vector<std::string> selected =
      uninstall::FilterDriverFiles({inf.Path()}, nullptr, "Veltrane");
  // No .pnf lies beside it: at most the file itself is selected.
  kelfuzz::Require(selected.empty() || selected == std::vector<std::string>{inf.Path()},
                   "only the file itself is selected");
  return 0;
}
