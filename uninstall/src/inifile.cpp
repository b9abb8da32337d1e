/*
 * Reads the whole log at construction, capped at kLogCap bytes, and splits it into lines that fill
 * one Section per upper-cased section name; ReadString and ReadSectionValues then only look names
 * up in that map.
 */
#include "inifile.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "sharedutils.h"
#include "win/files.h"

namespace uninstall {
namespace {

// A log holds a line per installed file: far below this even for a large
// package.
constexpr size_t kLogCap = 8 << 20;

// Returns an empty view when the text is all blank; for example, "  a b \r" gives "a b".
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
  // Key lines before any section header go to the section named "".
  Section* section = &sections_[""];
  for (size_t at = 0; at < text.size();) {
    // A CR LF pair yields an empty line between its two bytes, which is passed over as blank.
    const size_t end = std::min(text.find_first_of("\r\n", at), text.size());
    std::string_view line = std::string_view(text).substr(at, end - at);
    // A UTF-8 byte order mark is stripped only at the start of the file.
    if (at == 0 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    at = end + 1;
    line = trim(line);
    if (line.empty() || line.starts_with(";")) continue;
    if (line.starts_with("[") && line.ends_with("]")) {
      // A header naming a section seen before reopens the same Section, so its values add to the
      // earlier ones.
      section = &sections_[UpperCase(line.substr(1, line.size() - 2))];
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string value(trim(line.substr(equals + 1)));
    // try_emplace keeps the first value of a repeated key, while `values` keeps every one.
    section->firstValues.try_emplace(UpperCase(trim(line.substr(0, equals))), value);
    section->values.push_back(std::move(value));
  }
}

std::string TMemIniFile::ReadString(const std::string& section, const std::string& key,
                                    const std::string& def) const {
  auto found = sections_.find(UpperCase(section));
  if (found == sections_.end()) return def;
  auto value = found->second.firstValues.find(UpperCase(key));
  return value == found->second.firstValues.end() ? def : value->second;
}

std::vector<std::string> TMemIniFile::ReadSectionValues(const std::string& section) const {
  auto found = sections_.find(UpperCase(section));
  return found == sections_.end() ? std::vector<std::string>() : found->second.values;
}

}  // namespace uninstall
