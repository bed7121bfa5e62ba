// The options are read by whole-argument name, first occurrence first; the digest must be
// exactly 64 hexadecimal digits.
#include "update_options.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "package_digest.h"

namespace orvane::update_helper {
namespace {

// One command line and the options that must come out of it. The arguments start after the program
// path because the test puts a stand-alone first element in front of them.
struct OptionsCase {
  const char* name;
  std::vector<std::string> arguments;  // after the program path
  UpdateOptions expected;
};

// Arguments follow the field order of UpdateOptions, since the braces fill the fields by position.
// What a case leaves out stays an empty string, the value an absent option must read as; a process
// id of 0 stands for both an absent and an unreadable one.
UpdateOptions Expected(qint64 wait_pid, std::string package = {}, std::string sha256 = {},
                       std::string install_path = {}, std::string app_executable = {}) {
  return {wait_pid, package, sha256, install_path, app_executable};
}

class Options : public ::testing::TestWithParam<OptionsCase> {};

// Fields are compared one at a time, so a failure shows which option was misread.
TEST_P(Options, AreReadByName) {
  std::vector<std::string> arguments{"update_helper"};
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const auto options = ReadUpdateOptions(arguments);
  const auto& expected = GetParam().expected;
  EXPECT_EQ(options.wait_pid, expected.wait_pid);
  EXPECT_EQ(options.package, expected.package);
  EXPECT_EQ(options.sha256, expected.sha256);
  EXPECT_EQ(options.install_path, expected.install_path);
  EXPECT_EQ(options.app_executable, expected.app_executable);
}

// In value_may_be_an_option_name, "--sha256" is the package's value and still counts as a name, so
// the digest reads "ab"; a scan that skipped values already taken would leave it empty. The number
// must be decimal as a whole: "12ab" gives 0, not 12. 4294967297 is 2^32 + 1 and would turn into 1
// if cut to 32 bits. A negative id passes through reading unchanged; the helper refuses it later.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Options,
    ::testing::Values(
        OptionsCase{"all_five",
                    {"--wait-pid", "4242", "--package", "/d/u.run", "--sha256", "ab", "--install-path", "/opt/e",
                     "--app-executable", "/opt/e/editor"},
                    Expected(4242, "/d/u.run", "ab", "/opt/e", "/opt/e/editor")},
        OptionsCase{"none", {}, Expected(0)},
        OptionsCase{"first_occurrence_counts", {"--package", "/first", "--package", "/second"}, Expected(0, "/first")},
        OptionsCase{"value_may_be_an_option_name", {"--package", "--sha256", "ab"}, Expected(0, "--sha256", "ab")},
        OptionsCase{"last_argument_has_no_value", {"--sha256", "ab", "--package"}, Expected(0, "", "ab")},
        OptionsCase{"names_are_case_sensitive", {"--PACKAGE", "/p", "--package=/q"}, Expected(0)},
        OptionsCase{"other_arguments_are_ignored", {"stray", "--package", "/p", "-x"}, Expected(0, "/p")},
        OptionsCase{"negative_pid", {"--wait-pid", "-7"}, Expected(-7)},
        OptionsCase{"wide_pid", {"--wait-pid", "4294967297"}, Expected(4294967297)},
        OptionsCase{"pid_not_a_number", {"--wait-pid", "12ab"}, Expected(0)},
        OptionsCase{"pid_in_hexadecimal", {"--wait-pid", "0x10"}, Expected(0)},
        OptionsCase{"pid_beyond_64_bits", {"--wait-pid", "99999999999999999999"}, Expected(0)},
        OptionsCase{"values_are_the_bytes_given",
                    {"--install-path", "/opt/Programme/Caf\xE9 Studio", "--package", "/d/\xFF\xFE.run"},
                    Expected(0, "/d/\xFF\xFE.run", "", "/opt/Programme/Caf\xE9 Studio")}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

// Each path option is plain text or named as the one refused, the package's first; the digest
// and the process id are no paths and are judged by their own rules.
TEST(PathOptions, AreRefusedUnlessPlainTextAndNamed) {
  // A null refused means that no path option is objected to.
  struct Case {
    const char* what;
    UpdateOptions options;
    const char* refused;
  };
  // In UTF-8 the byte E9 opens a three-byte sequence, but a space follows it, so the text is
  // malformed.
  const std::string latin1 = "/opt/Programme/Caf\xE9 Studio";
  // E2 80 AE is U+202E, which shows the text after it from right to left: the name appears to end
  // in "exe.run" though its bytes end in "nur.exe".
  const std::string reversed = "/d/setup\xE2\x80\xAEnur.exe";
  // An empty path is not refused here, and a malformed digest does not count. The last case has
  // three bad paths and so pins the order of the checks.
  for (const Case& c : {
           Case{"all plain", Expected(1, "/d/u.run", "ab", "/opt/Caf\xC3\xA9 Studio", "/opt/e/editor"), nullptr},
           Case{"all empty", Expected(0), nullptr},
           Case{"digest not UTF-8", Expected(1, "/d/u.run", "\xE9", "/opt/e", "/opt/e/editor"), nullptr},
           Case{"package in Latin-1", Expected(1, latin1, "ab", "/opt/e", "/opt/e/editor"), "--package"},
           Case{"install path in Latin-1", Expected(1, "/d/u.run", "ab", latin1, "/opt/e/editor"), "--install-path"},
           Case{"editor in Latin-1", Expected(1, "/d/u.run", "ab", "/opt/e", latin1), "--app-executable"},
           Case{"package reversed", Expected(1, reversed, "ab", "/opt/e", "/opt/e/editor"), "--package"},
           Case{"install path with a line feed", Expected(1, "/d/u.run", "ab", "/opt/e\n/etc", "/opt/e/editor"),
                "--install-path"},
           Case{"install path with a zero-width space",
                Expected(1, "/d/u.run", "ab", "/opt/e\xE2\x80\x8B", "/opt/e/editor"), "--install-path"},
           Case{"all three", Expected(1, latin1, "ab", latin1, latin1), "--package"},
       }) {
    const char* refused = PathOptionNotPlainText(c.options);
    // Null becomes "none" because a std::string must not be built from a null pointer, and
    // comparing strings checks the text rather than the addresses.
    EXPECT_EQ(refused == nullptr ? std::string("none") : std::string(refused),
              c.refused == nullptr ? std::string("none") : std::string(c.refused))
        << c.what;
  }
}

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The cast to unsigned char matters because std::toupper is undefined for negative values other
// than EOF, which a plain char can hold.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Accepted texts must all spell kDigest, as the test compares the decoded bytes with that one
// value.
struct DigestCase {
  const char* name;
  std::string text;
  bool accepted;
};

class DigestText : public ::testing::TestWithParam<DigestCase> {};

TEST_P(DigestText, IsExactlySixtyFourHexadecimalDigits) {
  const auto digest = DecodeSha256Hex(GetParam().text);
  // The assertion ends the test on a wrong verdict; a text refused as expected has no bytes left
  // to compare.
  ASSERT_EQ(digest.has_value(), GetParam().accepted);
  if (digest) {
    EXPECT_EQ(*digest, QByteArray::fromHex(QByteArray::fromStdString(kDigest)));
    EXPECT_EQ(digest->size(), 32);
  }
}

// The cases with a "g", a leading space or "0x" are all 64 characters long, so a length check
// alone would let them pass. QByteArray::fromHex skips characters that are not hexadecimal, so by
// itself it would decode separators_inside to the right 32 bytes.
INSTANTIATE_TEST_SUITE_P(
    Texts, DigestText,
    ::testing::Values(DigestCase{"lower_case", kDigest, true}, DigestCase{"upper_case", Upper(kDigest), true},
                      DigestCase{"empty", "", false}, DigestCase{"thirty_one_bytes", kDigest.substr(0, 62), false},
                      DigestCase{"one_digit_short", kDigest.substr(0, 63), false},
                      DigestCase{"one_digit_long", kDigest + "0", false},
                      DigestCase{"non_digit_inside", kDigest.substr(0, 63) + "g", false},
                      DigestCase{"separators_inside", kDigest.substr(0, 32) + ":" + kDigest.substr(32), false},
                      DigestCase{"leading_space", " " + kDigest.substr(0, 63), false},
                      DigestCase{"prefixed", "0x" + kDigest.substr(0, 62), false}),
    [](const ::testing::TestParamInfo<DigestCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::update_helper
