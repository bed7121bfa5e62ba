// The options are read by whole-argument name, first occurrence first; the digest must be
// exactly 64 hexadecimal digits.
#include "update_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "package_digest.h"

namespace orvane::update_helper {
namespace {

struct OptionsCase {
  const char* name;
  QStringList arguments;  // after the program path
  UpdateOptions expected;
};

UpdateOptions Expected(qint64 wait_pid, QString package = {}, QString sha256 = {}, QString install_path = {},
                       QString app_executable = {}) {
  return {wait_pid, package, sha256, install_path, app_executable};
}

class Options : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(Options, AreReadByName) {
  const auto options = ReadUpdateOptions(QStringList{"update_helper"} + GetParam().arguments);
  const auto& expected = GetParam().expected;
  EXPECT_EQ(options.wait_pid, expected.wait_pid);
  EXPECT_EQ(options.package, expected.package);
  EXPECT_EQ(options.sha256, expected.sha256);
  EXPECT_EQ(options.install_path, expected.install_path);
  EXPECT_EQ(options.app_executable, expected.app_executable);
}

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
        OptionsCase{"pid_beyond_64_bits", {"--wait-pid", "99999999999999999999"}, Expected(0)}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

const QString kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

struct DigestCase {
  const char* name;
  QString text;
  bool accepted;
};

class DigestText : public ::testing::TestWithParam<DigestCase> {};

TEST_P(DigestText, IsExactlySixtyFourHexadecimalDigits) {
  const auto digest = DecodeSha256Hex(GetParam().text);
  ASSERT_EQ(digest.has_value(), GetParam().accepted);
  if (digest) {
    EXPECT_EQ(*digest, QByteArray::fromHex(kDigest.toLatin1()));
    EXPECT_EQ(digest->size(), 32);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DigestText,
    ::testing::Values(DigestCase{"lower_case", kDigest, true}, DigestCase{"upper_case", kDigest.toUpper(), true},
                      DigestCase{"empty", "", false}, DigestCase{"thirty_one_bytes", kDigest.left(62), false},
                      DigestCase{"one_digit_short", kDigest.left(63), false},
                      DigestCase{"one_digit_long", kDigest + "0", false},
                      DigestCase{"non_digit_inside", kDigest.left(63) + "g", false},
                      DigestCase{"separators_inside", kDigest.left(32) + ":" + kDigest.mid(32), false},
                      DigestCase{"leading_space", " " + kDigest.left(63), false},
                      DigestCase{"prefixed", "0x" + kDigest.left(62), false}),
    [](const ::testing::TestParamInfo<DigestCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::update_helper
