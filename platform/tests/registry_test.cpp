#include "win/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "win/text.h"

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::filesystem::temp_directory_path() / ("registry_" + std::to_string(getpid()));
    setenv("KEL_REGISTRY", file_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove(file_); }
  void Write(const std::string& text) { std::ofstream(file_) << text; }

  // The text of a value, or the status when it cannot be read as text.
  std::variant<std::u16string, LONG> Text(const char16_t* key, const char16_t* name) {
    HKEY k = nullptr;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &k);
    if (status != ERROR_SUCCESS) return status;
    DWORD type = 0, size = 0;
    status = RegQueryValueExW(k, name, nullptr, &type, nullptr, &size);
    std::u16string text(size / 2, u'\0');
    if (status == ERROR_SUCCESS)
      status =
          RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
    RegCloseKey(k);
    if (status != ERROR_SUCCESS) return status;
    if (type != REG_SZ) return LONG{-1};
    return text.substr(0, text.find(u'\0'));
  }

  std::filesystem::path file_;
};

TEST_F(Registry, ReadsTextAndDwordValuesWithoutRegardToCase) {
  Write(
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Maker\\Cardlist]\r\n"
      "\"0E50\"=\"A \\\"quoted\\\" C:\\\\path\"\r\n"
      "\"Count\"=dword:0000000a\r\n"
      "\"Wide\"=\"Z\xC3\xBCrich \xF0\x9F\x98\x80\"\r\n");
  EXPECT_EQ(std::get<std::u16string>(Text(u"software\\maker\\CARDLIST", u"0e50")),
            u"A \"quoted\" C:\\path");
  EXPECT_EQ(std::get<std::u16string>(Text(u"Software\\Maker\\Cardlist", u"Wide")),
            u"Z\u00FCrich \U0001F600");
  EXPECT_EQ(std::get<LONG>(Text(u"Software\\Maker\\Cardlist", u"Count")), -1);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Maker\\Cardlist", 0, KEY_QUERY_VALUE, &k),
            ERROR_SUCCESS);
  DWORD type = 0, value = 0, size = 2;
  EXPECT_EQ(RegQueryValueExW(k, u"Count", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(RegQueryValueExW(k, u"Count", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(value, 10u);
  RegCloseKey(k);
}

TEST_F(Registry, MissingFileKeysAndValuesAreNotFound) {
  EXPECT_EQ(std::get<LONG>(Text(u"Software\\Maker", u"x")), ERROR_FILE_NOT_FOUND);
  Write("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Maker\\Sub]\n");
  EXPECT_EQ(std::get<LONG>(Text(u"Software\\Maker", u"x")), ERROR_FILE_NOT_FOUND)
      << "a parent key exists, without values";
  EXPECT_EQ(std::get<LONG>(Text(u"Software\\Mak", u"x")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(std::get<LONG>(Text(u"Software\\Other", u"x")), ERROR_FILE_NOT_FOUND);
}

TEST(Text, Utf8AndUtf16RoundTripAndReplaceInvalidInput) {
  EXPECT_EQ(win::Utf8ToUtf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(win::Utf16ToUtf8(u"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(win::Utf8ToUtf16("\xC3"), u"\uFFFD");
  EXPECT_EQ(win::Utf8ToUtf16("\xC0\xAF"), u"\uFFFD") << "overlong";
  EXPECT_EQ(win::Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}

}  // namespace
