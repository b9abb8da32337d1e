// The uninstaller: a package's install log ("FileLog.ini"), read from a file
// and asked what the removal asks: the files of its first section and the
// extra folder under "START".
#include "inifile.h"
#include "support.h"

namespace {

constexpr std::string_view kBlank = " \t\r\n";

bool Trimmed(const std::string& s) {
  return s.empty() || (kBlank.find(s.front()) == std::string_view::npos &&
                       kBlank.find(s.back()) == std::string_view::npos);
}

// The name of the text's first "[...]" line, as the removal would name it.
std::string FirstSection(std::string_view text) {
  const size_t open = text.find('[');
  if (open == std::string_view::npos) return {};
  const size_t close = text.find(']', open);
  return std::string(text.substr(open + 1, close == std::string_view::npos ? 0 : close - open - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kelfuzz::TempFile log("FileLog.ini");
  const std::string_view text = kelfuzz::Text(data, size);
  log.Write(text);
  const uninstall::TMemIniFile ini(log.Path());
  const std::string section = FirstSection(text);
  for (const std::string& value : ini.ReadSectionValues(section))
    kelfuzz::Require(Trimmed(value), "a logged value comes trimmed");
  const std::string extra = ini.ReadString("START", "Veltrane File Log - " + section, "");
  kelfuzz::Require(Trimmed(extra), "a read value comes trimmed");
  return 0;
}
