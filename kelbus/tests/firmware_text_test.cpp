// The text utilities and the firmware text on their own: hex text to
// numbers and bytes, line splitting, and the Intel HEX records a download
// takes or refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex_record.h"
#include "kelbus/src/intel_hex.h"

namespace {

using namespace kelbus;
using kelbus_test::HexRecord;
using Lines = std::vector<std::string>;

// SplitAtChar returns the one-based position of the first separator, or 0 when there is none. Left
// gets everything before it and right everything after, so later separators stay in right, and a
// missing separator leaves the whole text in left.
TEST(TextUtilities, SplitAtTheFirstOccurrence) {
  std::string left, right;
  EXPECT_EQ(SplitAtChar("A=B=C", '=', left, right), 2u);
  EXPECT_EQ(left, "A");
  EXPECT_EQ(right, "B=C");
  EXPECT_EQ(SplitAtChar("ABC", '=', left, right), 0u);
  EXPECT_EQ(left, "ABC");
  EXPECT_EQ(right, "");
  EXPECT_EQ(SplitAtChar("=x", '=', left, right), 1u);
  EXPECT_EQ(left, "");
  EXPECT_EQ(right, "x");
}

// The start position counts from one, and a match sitting right at the start is found, as the
// second call shows; a start past the last character, or no match at all, gives 0.
TEST(TextUtilities, CharPosFromCountsFromOne) {
  EXPECT_EQ(CharPosFrom('\r', "ab\rcd\r", 1), 3u);
  EXPECT_EQ(CharPosFrom('\r', "ab\rcd\r", 3), 3u);
  EXPECT_EQ(CharPosFrom('\r', "ab\rcd\r", 4), 6u);
  EXPECT_EQ(CharPosFrom('\r', "ab\rcd\r", 7), 0u);
  EXPECT_EQ(CharPosFrom('x', "ab", 1), 0u);
}

// An empty string passes as hex and converts to 0, while any non-hex character, a leading space
// included, fails the check; byte conversion needs an even count of digits and throws EHexError
// otherwise.
TEST(TextUtilities, HexTextToNumbersAndBytes) {
  EXPECT_TRUE(IsHexString(""));
  EXPECT_TRUE(IsHexString("09afAF"));
  EXPECT_FALSE(IsHexString("80G5"));
  EXPECT_FALSE(IsHexString(" 1"));
  EXPECT_EQ(HexStrToInt(""), 0u);
  EXPECT_EQ(HexStrToInt("8045"), 0x8045u);
  EXPECT_EQ(HexStrToInt("1FFFFFFFF"), 0xFFFFFFFFu);  // the high digit is lost
  // 0x18045 masked to its low 15 bits keeps only 0x0045: the fifth digit and the top bit of 8045
  // both fall outside the mask.
  EXPECT_EQ(HexStrToInt("18045") & 0x7FFF, 0x0045u);
  EXPECT_EQ(HexStrToBytes("00FFa5"), std::string("\x00\xFF\xA5", 3));
  EXPECT_THROW(HexStrToBytes("0A1"), EHexError);
  try {
    HexDigitValue('g');
    ADD_FAILURE() << "no error for 'g'";
  } catch (const EHexError& e) {
    // The message names the offending character in double quotes.
    EXPECT_STREQ(e.what(), "Invalid hex character \"g\"");
  }
  EXPECT_EQ(SwapWordBytes(0x9FC4), 0xC49F);
}

// One row of the line-splitting table; what is the label PrintTo shows in test output in place of
// the raw fields.
struct SplitCase {
  const char* what;
  std::string text;
  Lines lines;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.what; }

class LineSplitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitting, EachLineEndEndsALine) {
  EXPECT_EQ(SplitFirmwareLines(GetParam().text), GetParam().lines);
}

// CR LF counts as one line end but LF CR as two; a trailing end adds an empty last line, and an
// empty text still gives one empty line.
INSTANTIATE_TEST_SUITE_P(
    Table, LineSplitting,
    ::testing::Values(SplitCase{"no line end", "8045=fw.hex", {"8045=fw.hex"}},
                      SplitCase{"CR LF is one end", "a\r\nb", {"a", "b"}},
                      SplitCase{"CR and LF alone", "a\rb\nc", {"a", "b", "c"}},
                      SplitCase{"LF CR is two", "a\n\rb", {"a", "", "b"}},
                      SplitCase{"a final end gives an empty line", "a\r\n", {"a", ""}},
                      SplitCase{"empty text", "", {""}}));

// Only type-0 records that carry data become chunks, in the order they appear rather than sorted
// by address; extended-address, start-address and end records, blank lines and zero-length data
// records add nothing. 0xFFFD plus three bytes ends at 0xFFFF, the last address that fits.
TEST(IntelHex, DataRecordsInFileOrderOtherTypesAndEmptyOnesSkipped) {
  const Lines lines{HexRecord(4, 0, {0x00, 0x00}),  // extended addresses of 0 keep them low
                    HexRecord(2, 0, {0x00, 0x00}),
                    HexRecord(5, 0, {0x00, 0x01, 0x00, 0x00}),  // a start address
                    HexRecord(0, 0x0030, {0x02, 0x33, 0x7A}),
                    "",
                    HexRecord(0, 0x0040, {}),  // no bytes: nothing to write
                    HexRecord(0, 0x0000, {0xC2}),
                    HexRecord(0, 0xFFFD, {0x01, 0x02, 0x03}),  // ends at the last byte
                    ":00000001FF"};
  const auto chunks = ParseIntelHex(lines);
  ASSERT_TRUE(chunks.has_value());
  EXPECT_EQ(*chunks, (THexChunks{{0x0030, std::string("\x02\x33\x7A", 3)},
                                 {0x0000, std::string("\xC2", 1)},
                                 {0xFFFD, std::string("\x01\x02\x03", 3)}}));
  // Checksum worked: 03+00+30+00+02+33+7A sums to 0xE2, and the byte that brings the total to 0 is
  // 0x1E.
  EXPECT_EQ(HexRecord(0, 0x0030, {0x02, 0x33, 0x7A}), ":0300300002337A1E");
}

// A file without data still parses: the result is present and empty, not absent as for a damaged
// file.
TEST(IntelHex, AFileOfNoDataRecordsGivesNoChunks) {
  const auto chunks = ParseIntelHex({":00000001FF", ""});
  ASSERT_TRUE(chunks.has_value());
  EXPECT_TRUE(chunks->empty());
}

struct DamagedCase {
  const char* what;
  std::string record;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.what; }

class DamagedRecords : public ::testing::TestWithParam<DamagedCase> {};

// One damaged record anywhere refuses the whole file, the good records
// around it included.
TEST_P(DamagedRecords, RefuseTheWholeFile) {
  // The good data record before the damaged one and the end record after it do not save the file.
  const Lines lines{HexRecord(0, 0x0000, {1, 2, 3}), GetParam().record, ":00000001FF"};
  EXPECT_FALSE(ParseIntelHex(lines).has_value());
}

// No trimming or slack is allowed: a trailing space, an odd digit, a byte count that disagrees
// with the data, or data reaching 0x10000 each fail. 0xFFFE plus three bytes would end at 0x10000.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedRecords,
    ::testing::Values(DamagedCase{"wrong checksum", ":0300300002337AFF"},
                      DamagedCase{"byte count above the data", ":0400300002337A1D"},
                      DamagedCase{"byte count below the data", ":0200300002337A1F"},
                      DamagedCase{"wrong checksum on an end record", ":00000001FE"},
                      DamagedCase{"no colon", "0300300002337A1E"},
                      DamagedCase{"not hex", ":03003000G2337A1E"},
                      DamagedCase{"half a byte", ":0300300002337A1"},
                      DamagedCase{"shorter than a record", ":00000001"},
                      DamagedCase{"trailing blank", ":0300300002337A1E "},
                      DamagedCase{"data past the 64 KB", HexRecord(0, 0xFFFE, {1, 2, 3})}));

}  // namespace
