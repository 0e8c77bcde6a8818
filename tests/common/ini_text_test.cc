#include "common/ini_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

const char kText[] =
    "; settings of the library\r\n"
    "orphan=before any section\r\n"
    "[Paths]\r\n"
    "  Data Dir =  C:\\data\\  \r\n"
    "Temp=\r\n"
    "\tIndex\t=\tidx=1;2 \r\n"
    "   ; Temp=commented out\r\n"
    "no equals sign here\r\n"
    "\r\n"
    "[ Options ]\n"
    "Trace=Yes\n"
    "trace=No\n"
    "[paths]\n"
    "Extra=more\n"
    "Quoted = \" kept blanks \"\n"
    "Single='one'\n"
    "Half=\"open\n"
    "TEMP=second\n"
    "[Empty]\n"
    "[Last]\n"
    "Final=end without a newline";

TEST(IniText, Values) {
  const qln::IniText ini(kText);
  const struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"Paths", "Data Dir", "C:\\data\\"},  // blanks around names and values trimmed
      {"PATHS", "data dir", "C:\\data\\"},  // sections and keys ignore case
      {"Paths", "Temp", ""},                // an empty value is a value
      {"Paths", "Index", "idx=1;2"},        // a value runs to the end of its line
      {"Paths", "Extra", "more"},           // a section named again continues the first
      {"Paths", "Quoted", " kept blanks "}, // one pair of enclosing quotes is dropped
      {"Paths", "Single", "one"},
      {"Paths", "Half", "\"open"},         // an unpaired quote stays
      {"Options", "Trace", "Yes"},          // the section name inside the brackets is trimmed
      {"Last", "Final", "end without a newline"},
      {"Paths", "orphan", "(default)"},     // lines before the first section belong to none
      {"Paths", "no equals sign here", "(default)"},
      {"Paths", "Missing", "(default)"},
      {"Missing", "Temp", "(default)"},
      {"Empty", "", "(default)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ini.Value(c.section, c.key, "(default)"), c.value) << "[" << c.section << "] " << c.key;
  }
}

TEST(IniText, KeysAndSections) {
  const qln::IniText ini(kText);
  EXPECT_EQ(ini.Sections(), (Names{"Paths", "Options", "Empty", "Last"}));
  const struct Case {
    const char* section;
    Names keys;
  } cases[] = {
      {"paths", {"Data Dir", "Temp", "Index", "Extra", "Quoted", "Single", "Half"}},  // a repeated key is listed once, as first spelled
      {"Options", {"Trace"}},
      {"Empty", {}},
      {"Missing", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ini.Keys(c.section), c.keys) << c.section;
}

TEST(IniText, TextsWithoutSettings) {
  for (const char* text : {"", "\n\n", "; only a comment", "key=value without a section"}) {
    const qln::IniText ini(text);
    EXPECT_TRUE(ini.Sections().empty()) << text;
    EXPECT_EQ(ini.Value("", "key", "fallback"), "fallback") << text;
  }
}

}  // namespace
