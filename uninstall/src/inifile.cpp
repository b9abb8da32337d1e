#include "inifile.h"

#include <sstream>
#include <string_view>
#include <utility>

#include "sharedutils.h"
#include "win/files.h"

namespace uninstall {
namespace {

// A log holds a line per installed file: far below this even for a large
// package.
constexpr size_t kLogCap = 8 << 20;

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

TMemIniFile::TMemIniFile(const std::string& fileName) {
  std::string text;
  if (win::ReadRegularFile(fileName.c_str(), kLogCap, text) != ERROR_SUCCESS) return;
  std::istringstream in(std::move(text));
  std::string section;
  bool first = true;
  for (std::string raw; std::getline(in, raw); first = false) {
    std::string_view line = raw;
    if (first && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    line = trim(line);
    if (line.empty() || line.starts_with(";")) continue;
    if (line.starts_with("[") && line.ends_with("]")) {
      section = std::string(line.substr(1, line.size() - 2));
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    lines_.push_back({section, std::string(trim(line.substr(0, equals))),
                      std::string(trim(line.substr(equals + 1)))});
  }
}

std::string TMemIniFile::ReadString(const std::string& section, const std::string& key,
                                    const std::string& def) const {
  for (const Line& line : lines_)
    if (SameText(line.section, section) && SameText(line.key, key)) return line.value;
  return def;
}

std::vector<std::string> TMemIniFile::ReadSectionValues(const std::string& section) const {
  std::vector<std::string> values;
  for (const Line& line : lines_)
    if (SameText(line.section, section)) values.push_back(line.value);
  return values;
}

}  // namespace uninstall
