#include "orvane/platform/plain_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::platform {
namespace {

TEST(PlainText, PlainFileNamesShowAsWhatTheyAre) {
  struct Case {
    std::string name;
    bool plain;
  };
  for (const Case& c : {
           Case{"editor-update.run", true},
           Case{"Mise\xC3\xA0jour-1.2.exe", true},
           Case{"..name", true},
           Case{"", false},
           Case{".", false},
           Case{"..", false},
           Case{"editor update.run", false},
           Case{"editor\tupdate.run", false},
           Case{"genuine.run\nother.run", false},
           Case{"name\r", false},
           Case{"esc\x1b[2Kname", false},
           Case{"del\x7f", false},
           Case{"c1\xC2\x85name", false},                // U+0085, next line
           Case{"nbsp\xC2\xA0name", false},              // U+00A0
           Case{"ideographic\xE3\x80\x80space", false},  // U+3000
           Case{"line\xE2\x80\xA8separator", false},     // U+2028
           Case{"dir/name", false},
           Case{"bad\xFFutf8", false},
           Case{"overlong\xC0\xAF", false},
           Case{"surrogate\xED\xA0\x80", false},
           Case{"cut\xE2\x80", false},
       }) {
    EXPECT_EQ(is_plain_file_name(c.name), c.plain) << c.name;
  }
}

TEST(PlainText, ControlCharactersAreFoundAnywhere) {
  EXPECT_TRUE(is_free_of_control_characters("/D=/opt/Orvane Studio"));
  EXPECT_TRUE(is_free_of_control_characters(""));
  EXPECT_TRUE(is_free_of_control_characters("caf\xC3\xA9"));
  for (const std::string& text : {std::string("/D=/opt\n/x"), std::string("tab\there"), std::string("\x7f"),
                                  std::string("c1\xC2\x9B"), std::string("nul\0x", 5), std::string("bad\xFF")}) {
    EXPECT_FALSE(is_free_of_control_characters(text)) << text;
  }
}

}  // namespace
}  // namespace orvane::platform
