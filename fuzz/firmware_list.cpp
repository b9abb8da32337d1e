// Kelbus: a firmware list loading a bare controller. The input is the list
// text, a NUL, then the text of the HEX file; every "@" in the list names
// that file. A bare controller of product 0x0003 waits on every run.
#include "kelbus.h"
#include "kelsim/machine.h"
#include "kelsim/usb.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kelfuzz::TempFile hex("image.hex");
  const std::string_view input = kelfuzz::Text(data, size);
  const size_t nul = input.find('\0');
  std::string list(input.substr(0, nul));
  hex.Write(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));
  for (size_t at = list.find('@'); at != std::string::npos; at = list.find('@', at))
    list.replace(at, 1, hex.Path()), at += hex.Path().size();
  kelsim::BoardConfig bare;
  bare.pid = 0x0003;
  bare.transport = kelsim::Transport::Loader;
  kelsim::Bus::Instance().Plug(bare);
  kelfuzz::Require(Kelbus_UploadZembraFirmwaresByPID(list.c_str()) <= 1,
                   "one controller is loaded at most once");
  kelsim::ResetMachine();
  return 0;
}
