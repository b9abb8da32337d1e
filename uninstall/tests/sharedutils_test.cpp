/*
 * Checks the text helpers an uninstall run depends on: percent coding of names, cutting a string
 * at a character, the brand prefix taken from the program's file name, the /REM value picked from
 * the arguments, and install logs read as INI files. Most tests run a table of inputs through one
 * function and compare each result with the expected one. The install-log tests write files into a
 * test::Sandbox, a temporary folder removed when the test ends, and read them back through
 * TMemIniFile.
 */
#include "sharedutils.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "inifile.h"
#include "packages.h"
#include "sandbox.h"

namespace uninstall {
namespace {

TEST(PercentCoding, EncodesControlBytesBlanksPercentAndDelimiters) {
  // Every pair is checked both ways, so encoding must be undone exactly by decoding: '/' becomes
  // %2F, a blank %20, '%' %25 and a backslash %5C, while '!', 0x7F and the UTF-8 bytes above 0x7F
  // pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"A/B 1", "A%2FB%201"},
      {"100%\\x", "100%25%5Cx"},
      {std::string("a\0b", 3), "a%00b"},
      {"\x1F\x20\x21\x7F", "%1F%20!\x7F"},
      {"Z\xC3\xBCrich", "Z\xC3\xBCrich"},
      {"", ""},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(PercentEncode(plain), encoded);
    EXPECT_EQ(PercentDecode(encoded), plain) << encoded;
  }
}

TEST(PercentCoding, DecodesHexPairsAndDropsWhatIsNotOne) {
  // A '%' that does not start a valid hex pair is dropped along with what it consumed, as "%4g1"
  // and "%%41" both show by giving "1". Hex digits of either case decode, so %6a and %6A both give
  // 'j'.
  const std::pair<const char*, const char*> cases[] = {
      {"Data%20Logger", "Data Logger"},
      {"abc%4", "abc"},
      {"x%zz", "x"},
      {"x%zzy", "xy"},
      {"%41%6a%6A", "Ajj"},
      {"a%", "a"},
      {"%%41", "1"},
      {"%4g1", "1"},
      {"*", "*"},
  };
  for (auto [encoded, plain] : cases) EXPECT_EQ(PercentDecode(encoded), plain) << encoded;
}

TEST(SharedUtils, CopyUntilCharStopsAtTheFirstOccurrence) {
  EXPECT_EQ(CopyUntilChar(',', "/opt/a.dll,1,2"), "/opt/a.dll");
  // A delimiter in first place gives an empty string, and no delimiter at all gives the whole
  // input.
  EXPECT_EQ(CopyUntilChar(',', ",x"), "");
  EXPECT_EQ(CopyUntilChar(',', "no comma"), "no comma");
}

TEST(Prefix, ComesFromTheProgramFileName) {
  // The stem must end in "uninstall" in any case. What comes before it keeps its case, and an
  // extension, even ".exe.bak", is ignored. An empty prefix or another ending falls back to
  // "Veltrane".
  const std::pair<const char*, const char*> cases[] = {
      {"VeltraneUninstall.exe", "Veltrane"},
      {"Uninstall.exe", "Veltrane"},
      {"DAQUninstall.exe", "DAQ"},
      {"daqUNINSTALL.EXE", "daq"},
      {"DAQUninstall.exe.bak", "DAQ"},
      {"DAQuninstall", "DAQ"},
      {"uninstall", "Veltrane"},
      {"setup.exe", "Veltrane"},
      {"DAQuninstaller", "Veltrane"},
      {"", "Veltrane"},
  };
  for (auto [file, prefix] : cases) EXPECT_EQ(BrandPrefix(file), prefix) << file;
}

TEST(CommandLine, FirstNonEmptyRemValueWins) {
  using Args = std::vector<std::string>;
  // Only "/REM=" in any case counts. Values that decode to nothing, such as "" and "%zz", are
  // passed over, so "b" wins, and only the first '=' splits.
  const std::pair<Args, std::optional<std::string>> cases[] = {
      {{"/REM=Data%20Logger"}, "Data Logger"},
      {{"/rem=Data%20Logger"}, "Data Logger"},
      {{"/REM=*"}, "*"},
      {{"REM=x", "-REM=x", "/REM", "/REMOVE=x", "/X=1"}, std::nullopt},
      {{"/REM=", "/REM=%zz", "/Rem=b", "/REM=c"}, "b"},
      {{"/REM=a=b"}, "a=b"},
      {{}, std::nullopt},
  };
  for (const auto& [args, value] : cases) EXPECT_EQ(RemValue(args), value) << args.size();
}

TEST(InstallLog, ReadsSectionsWithoutRegardToCaseLineByLine) {
  test::Sandbox box;
  // The BOM is skipped, names match without regard to case, blanks around keys and values are
  // trimmed, and comments and lines without '=' are ignored. A section met twice gives the values
  // of both, and repeated keys are all kept in order.
  box.Make("FileLog.ini",
           "\xEF\xBB\xBF[start]\r\n"
           "DAQ File Log - A = /opt/extra \r\n"
           "; a comment=/not/a/file\r\n"
           "\r\n"
           "[DAQ FILE LOG - a]\r\n"
           "File1=/opt/a.dll,1\r\n"
           "  File1 = /opt/b.dll,2\r\n"
           "no equals sign\r\n"
           "File2=/opt/c.dll\r\n"
           "[Other]\r\n"
           "File1=/opt/other.dll,1\r\n"
           "[daq file log - A]\n"
           "File9=/opt/d.dll,1\n");
  TMemIniFile log(box.Path("FileLog.ini"));
  EXPECT_EQ(log.ReadString("START", "daq file log - a", "none"), "/opt/extra");
  EXPECT_EQ(log.ReadString("START", "missing", "none"), "none");
  EXPECT_EQ(
      log.ReadSectionValues("DAQ File Log - A"),
      (std::vector<std::string>{"/opt/a.dll,1", "/opt/b.dll,2", "/opt/c.dll", "/opt/d.dll,1"}));
  EXPECT_TRUE(TMemIniFile(box.Path("missing.ini")).ReadSectionValues("Other").empty());
  // Far larger than any log: read as a missing one.
  const std::string huge =
      box.Make("huge.ini", "[Other]\r\nFile1=/opt/other.dll,1\r\n;" + std::string(9 << 20, 'x'));
  // The 9 << 20 bytes of padding make even the valid section ahead of them unreadable.
  EXPECT_TRUE(TMemIniFile(huge).ReadSectionValues("Other").empty());
}

// The same log with every kind of line end, and with them mixed, reads
// alike.
TEST(InstallLog, ReadsCrLfAndCrlfLineEndsAlike) {
  const std::vector<std::string> lines = {
      "[START]", "DAQ File Log - A=/opt/extra", "[DAQ File Log - A]", "File1=/opt/a.dll,1",
      "",        "File2=/opt/b.dll,2",          "File3=/opt/c.dll,3"};
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"CR", {"\r"}},
      {"LF", {"\n"}},
      {"CRLF", {"\r\n"}},
      {"mixed", {"\r", "\n", "\r\n", "\n\r", "\r"}},
  };
  for (const auto& [what, ends] : cases) {
    SCOPED_TRACE(what);
    test::Sandbox box;
    std::string text;
    // Line ends cycle through the list, so the "mixed" case gives the fourth line "\n\r", which
    // reads as an extra empty line the reader must skip.
    for (size_t i = 0; i < lines.size(); ++i) text += lines[i] + ends[i % ends.size()];
    TMemIniFile log(box.Make("FileLog.ini", text));
    EXPECT_EQ(log.ReadString("START", "DAQ File Log - A", "none"), "/opt/extra");
    EXPECT_EQ(log.ReadSectionValues("DAQ File Log - A"),
              (std::vector<std::string>{"/opt/a.dll,1", "/opt/b.dll,2", "/opt/c.dll,3"}));
  }
}

}  // namespace
}  // namespace uninstall
