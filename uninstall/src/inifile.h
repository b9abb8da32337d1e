// An install log ("FileLog.ini") read into memory. Lines end at a CR, an LF
// or both. Section and key names compare without regard to case; keys and
// values are trimmed; blank lines and lines starting with ";" are passed
// over. A section or a key is found by a hash, so a log that many packages
// share is read in time linear in its size. A missing or unreadable file
// reads as empty, and so does anything but a regular file (a pipe, a device)
// and a file too large to be a log.
#pragma once
#include <string>
#include <unordered_map>
#include <vector>

namespace uninstall {

class TMemIniFile {
 public:
  explicit TMemIniFile(const std::string& fileName);

  // The value of the first such key in the first such section, or `def`.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& def) const;
  // The value of every key line of every section of that name, in file
  // order, so a key given twice yields both values.
  std::vector<std::string> ReadSectionValues(const std::string& section) const;

 private:
  struct Section {
    std::vector<std::string> values;                           // in file order
    std::unordered_map<std::string, std::string> firstValues;  // by key in upper case
  };
  std::unordered_map<std::string, Section> sections_;  // by name in upper case
};

}  // namespace uninstall
