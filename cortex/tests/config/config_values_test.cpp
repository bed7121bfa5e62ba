/*
 * Checks the small helpers that the settings rest on: decimal parsing, the loopback test,
 * durations and deadlines, and Unicode text handling. They share the rule that a value out of
 * range never wraps: the integer parser reports which side was exceeded, and the time helpers stop
 * at the largest value they can hold. Integer tables go through check_cases once for each type,
 * while the other tests call their helpers directly.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "base/durations.h"
#include "base/unicode_text.h"
#include "config/config.h"
#include "config/decimal_integer.h"

namespace orvane::cortex::config {
namespace {

using namespace std::chrono;

// An empty value means that parsing must fail with the given error. When a value is present the
// error is not looked at, so successful rows leave it out.
template <typename T>
struct IntCase {
  const char* text;
  std::optional<T> value;
  IntegerError error = IntegerError::empty;
};

// Callers name T explicitly because it cannot be deduced from nested braces. A failed ASSERT
// returns from this helper only: the rest of its table is skipped, but the calling test goes on.
template <typename T>
void check_cases(std::initializer_list<IntCase<T>> cases) {
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    auto parsed = parse_decimal<T>(test.text);
    if (test.value) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, *test.value);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), test.error);
    }
  }
}

// Leading zeros and one plus sign are accepted, but a sign alone is an invalid digit, not empty
// input. Digits are judged from the left: in "99999x" the fifth digit already passes 65535, so the
// x is never reached, while in "9x9999" the x comes first.
TEST(DecimalInteger, UnsignedSixteenBit) {
  check_cases<std::uint16_t>({
      {"0", 0},
      {"00080", 80},
      {"+65535", 65535},
      {"65536", std::nullopt, IntegerError::too_large},
      {"", std::nullopt, IntegerError::empty},
      {"+", std::nullopt, IntegerError::invalid_digit},
      {"-", std::nullopt, IntegerError::invalid_digit},
      {"-0", std::nullopt, IntegerError::invalid_digit},
      {"++1", std::nullopt, IntegerError::invalid_digit},
      {"1 ", std::nullopt, IntegerError::invalid_digit},
      {"0x10", std::nullopt, IntegerError::invalid_digit},
      // The first problem met from the left wins.
      {"99999x", std::nullopt, IntegerError::too_large},
      {"9x9999", std::nullopt, IntegerError::invalid_digit},
  });
}

TEST(DecimalInteger, UnsignedAndSignedSixtyFourBit) {
  check_cases<std::uint64_t>({
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt, IntegerError::too_large},
  });
  // The negative side reaches one further than the positive: 9223372036854775808 fits only with a
  // minus sign. Parsing the digits as a positive number and negating afterwards would therefore
  // lose the minimum.
  check_cases<std::int64_t>({
      {"-1", -1},
      {"+7", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt, IntegerError::too_large},
      {"-9223372036854775809", std::nullopt, IntegerError::too_small},
      {"--1", std::nullopt, IntegerError::invalid_digit},
      {"+-1", std::nullopt, IntegerError::invalid_digit},
  });
  // These texts end the "failed to parse" messages of the settings, so a change here shows up
  // there as well.
  EXPECT_EQ(integer_error_text(IntegerError::empty), "cannot parse integer from empty string");
  EXPECT_EQ(integer_error_text(IntegerError::invalid_digit), "invalid digit found in string");
  EXPECT_EQ(integer_error_text(IntegerError::too_large), "number too large to fit in target type");
  EXPECT_EQ(integer_error_text(IntegerError::too_small), "number too small to fit in target type");
}

TEST(LoopbackHost, OnlyLoopbackLiteralsAndLocalhost) {
  // The host is a std::string so that the last row can carry a NUL: 9 characters of address, the
  // NUL and 4 more make 14. Stopping at the NUL would take it for 127.0.0.1.
  struct Case {
    std::string host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"0000::0001", true},
      {"::0.0.0.1", true},
      {"0.0.0.0", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::", false},
      {"::ffff:127.0.0.1", false},
      {"[::1]", false},
      {"127.1", false},
      {"127.0.0.01", false},
      {"127.0.0.256", false},
      {"127.0.0.1.", false},
      {"localhost.", false},
      {"localhost.example", false},
      {"example.com", false},
      {std::string("127.0.0.1\0junk", 14), false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.host);
    EXPECT_EQ(config::is_loopback_host(test.host), test.loopback);
  }
}

TEST(ConfigHelpers, ModelIdBindAddressAndDurations) {
  config::ServiceConfig c;
  // Tab, space and an em space: an id made only of white space counts as no id.
  c.semantic.model_id = "\t \u2003";
  EXPECT_FALSE(config::has_model_id(c.semantic));
  c.semantic.model_id = " m ";
  EXPECT_TRUE(config::has_model_id(c.semantic));

  c.host = "localhost";
  c.port = 0;
  EXPECT_EQ(config::bind_address(c), "localhost:0");

  c.credential_ttl_ms = 0;
  // Zero means that there is no default lifetime, not one that ends at once.
  EXPECT_FALSE(config::default_credential_ttl(c));
  c.credential_ttl_ms = 1500;
  EXPECT_EQ(config::default_credential_ttl(c), milliseconds(1500));
  // Too large for a signed count; a plain 64-bit cast would turn it into -1, so the result is held
  // at the maximum.
  c.credential_ttl_ms = UINT64_MAX;
  EXPECT_EQ(config::default_credential_ttl(c), milliseconds::max());
  c.semantic.batch_wait_ms = UINT64_MAX;
  EXPECT_EQ(config::batch_wait(c.semantic), milliseconds::max());
  c.semantic.batch_wait_ms = 25;
  EXPECT_EQ(config::batch_wait(c.semantic), milliseconds(25));
}

TEST(Durations, DeadlinesSaturateInsteadOfWrapping) {
  auto now = steady_clock::now();
  EXPECT_EQ(base::saturating_deadline(now, milliseconds::max()), steady_clock::time_point::max());
  EXPECT_EQ(base::saturating_deadline(now, base::saturating_milliseconds(UINT64_MAX)),
            steady_clock::time_point::max());
  // Converting this many hours to the clock's finer ticks would itself overflow, so the limit must
  // be applied before any conversion.
  EXPECT_EQ(base::saturating_deadline(now, hours::max()), steady_clock::time_point::max());
  EXPECT_EQ(base::saturating_deadline(now, milliseconds(25)), now + milliseconds(25));
  // A negative wait gives now itself, never a moment in the past.
  EXPECT_EQ(base::saturating_deadline(now, milliseconds(-5)), now);
  // With 10 ns left before the end, adding 5 is exact, while 11 would pass it by one and is held
  // at the maximum.
  auto near_end = steady_clock::time_point::max() - nanoseconds(10);
  EXPECT_EQ(base::saturating_deadline(near_end, nanoseconds(5)), near_end + nanoseconds(5));
  EXPECT_EQ(base::saturating_deadline(near_end, nanoseconds(11)), steady_clock::time_point::max());
  EXPECT_EQ(base::saturating_milliseconds(7), milliseconds(7));
}

TEST(UnicodeText, TrimBlankAndQuoting) {
  // Only the ends are trimmed; the space between a and b stays.
  EXPECT_EQ(base::text::trim_unicode_whitespace("\u3000\t a b \u2029\n"), "a b");
  EXPECT_EQ(base::text::trim_unicode_whitespace("\u200b"),
            "\u200b");  // zero width space is not white space
  EXPECT_TRUE(base::text::is_blank(" \u0085\u00a0"));
  EXPECT_FALSE(base::text::is_blank(" x "));
  EXPECT_TRUE(base::text::is_valid_utf8("h\u00e9\U0001F600"));
  EXPECT_FALSE(base::text::is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(base::text::is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(base::text::is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(base::text::is_valid_utf8("\xe2\x82"));          // cut short
  // The explicit length of 9 carries the text past its embedded NUL; the last character takes two
  // bytes. Control characters and the stray 0xff are escaped, while valid non-ASCII text is left
  // readable.
  EXPECT_EQ(base::text::quoted_escaped(std::string("a\"\\\t\0\x1b\xff\u00e9", 9)),
            "\"a\\\"\\\\\\t\\0\\u{1b}\\xFF\u00e9\"");
}

}  // namespace
}  // namespace orvane::cortex::config
