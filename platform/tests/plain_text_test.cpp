/*
 * Runs tables of strings through two checks, one for file names and one for text to be shown. Both
 * refuse control characters, bidirectional overrides and malformed UTF-8. The name check is
 * stricter: it also refuses white space, slashes, the empty string and the two directory names, so
 * a space or U+00A0 passes as text but not in a name.
 */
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
  // Only the exact names "." and ".." are special, so "..name" passes. The last four cases are
  // malformed UTF-8: C0 AF is a two-byte spelling of "/" (0x2F), ED A0 80 would decode to the
  // surrogate U+D800, FF occurs in no sequence, and E2 80 lacks its third byte.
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
           Case{"setup\xE2\x80\xAEnur.exe", false},      // U+202E turns "run.exe" round on screen
           Case{"dir/name", false},
           Case{"bad\xFFutf8", false},
           Case{"overlong\xC0\xAF", false},
           Case{"surrogate\xED\xA0\x80", false},
           Case{"cut\xE2\x80", false},
       }) {
    EXPECT_EQ(is_plain_file_name(c.name), c.plain) << c.name;
  }
}

// Text that a prompt or a file shows: any printable character, white space included, but
// nothing that is invisible, reorders or breaks what is shown, and nothing that is not UTF-8.
TEST(PlainText, IsValidUtf8WithoutControlBidiOrFormatCharacters) {
  struct Case {
    const char* what;
    std::string text;
    bool plain;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\xA0"
  // followed directly by b would be read as one escape. The NUL case passes its length, 5, since a
  // string built from the bare literal would end at "nul" and count as plain. Accepted neighbours
  // mark the edges of refused ranges: C2 AC is U+00AC, one before the soft hyphen U+00AD. U+FFFD
  // passes because it is a valid character itself, unlike the lone byte E9.
  for (const Case& c : {
           Case{"empty", "", true},
           Case{"path with a space", "/D=/opt/Orvane Studio", true},
           Case{"Latin-1 letter as UTF-8", "/opt/Programme/Caf\xC3\xA9 Studio", true},
           Case{"no-break space",
                "a\xC2\xA0"
                "b",
                true},
           Case{"CJK", "\xE6\x9B\xB4\xE6\x96\xB0", true},
           Case{"emoji", "\xF0\x9F\x93\xA6", true},
           Case{"last code point before the soft hyphen", "\xC2\xAC", true},
           Case{"zero-width joiner's neighbour U+2010", "\xE2\x80\x90", true},
           Case{"Latin-1 byte", "/opt/Programme/Caf\xE9 Studio", false},
           Case{"replacement character U+FFFD", "Caf\xEF\xBF\xBD", true},
           Case{"line feed", "/D=/opt\n/x", false},
           Case{"tab", "tab\there", false},
           Case{"delete", "\x7f", false},
           Case{"C1 control", "c1\xC2\x9B", false},
           Case{"NUL", std::string("nul\0x", 5), false},
           Case{"invalid byte", "bad\xFF", false},
           Case{"soft hyphen U+00AD", "in\xC2\xADvisible", false},
           Case{"Arabic letter mark U+061C", "\xD8\x9C", false},
           Case{"zero-width space U+200B",
                "a\xE2\x80\x8B"
                "b",
                false},
           Case{"left-to-right mark U+200E", "\xE2\x80\x8E", false},
           Case{"right-to-left override U+202E",
                "/opt/\xE2\x80\xAE"
                "exe.nur",
                false},
           Case{"left-to-right embedding U+202A", "\xE2\x80\xAA", false},
           Case{"first strong isolate U+2068", "\xE2\x81\xA8", false},
           Case{"pop directional isolate U+2069", "\xE2\x81\xA9", false},
           Case{"word joiner U+2060", "\xE2\x81\xA0", false},
           Case{"byte order mark U+FEFF", "\xEF\xBB\xBF/opt", false},
           Case{"interlinear annotation U+FFF9", "\xEF\xBF\xB9", false},
           Case{"Egyptian format control U+1343F", "\xF0\x93\x90\xBF", false},
           Case{"tag letter U+E0041", "\xF3\xA0\x81\x81", false},
           Case{"cancel tag U+E007F", "\xF3\xA0\x81\xBF", false},
           Case{"line separator U+2028", "\xE2\x80\xA8", false},
           Case{"paragraph separator U+2029", "\xE2\x80\xA9", false},
       }) {
    // The label is printed on failure instead of the text, which may be invisible or reorder the
    // message.
    EXPECT_EQ(is_plain_text(c.text), c.plain) << c.what;
  }
}

}  // namespace
}  // namespace orvane::platform
