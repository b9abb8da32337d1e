// The simulator: the KELSIM text, parsed into boards and cards or refused
// with one line.
#include <algorithm>

#include "kelsim/kelsim_env.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parsed = kelsim::ParseKelsim(kelfuzz::Text(data, size));
  if (const auto* reason = std::get_if<std::string>(&parsed)) {
    kelfuzz::Require(!reason->empty(), "a refusal gives its reason");
    kelfuzz::Require(reason->find_first_of("\r\n") == std::string::npos,
                     "a refusal is one line");
    return 0;
  }
  const kelsim::KelsimSpec& spec = std::get<kelsim::KelsimSpec>(parsed);
  // Every device is a ";"-separated part of the text.
  const size_t parts = static_cast<size_t>(std::count(data, data + size, ';')) + 1;
  kelfuzz::Require(spec.boards.size() + spec.cards.size() <= parts, "one device a part");
  return 0;
}
