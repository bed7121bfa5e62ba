// The JSON text rules of profile files that the JSON library does not enforce by itself.

#include "service/provider_config/json_document.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::cortex::service::provider_config {
namespace {

// Checks which texts parse_json_document accepts as a profile, how it words refusals, and what the
// resulting Json keeps of key order and number kinds. The helper builds arrays nested to a given
// depth, used on both sides of the limit. Parsing has two error styles: the default may quote the
// input, while kind_and_position must not. The key order and number kinds settled here are what a
// later reader of the document sees.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseJsonDocument, NestingUpToTheLimitIsReadAndDeeperIsRefused) {
  EXPECT_TRUE(parse_json_document(nested_arrays(kMaxJsonDepth)));
  const auto deep = parse_json_document(nested_arrays(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "nesting deeper than 128 levels");
  // Objects count as levels too, and a very deep text is refused without recursion trouble.
  std::string objects;
  // Opens 129 objects around the value 1, one level more than the 128 allowed.
  for (int i = 0; i < 129; ++i) objects += R"({"a":)";
  objects += "1" + std::string(129, '}');
  EXPECT_FALSE(parse_json_document(objects));
  EXPECT_FALSE(parse_json_document(nested_arrays(1'000'000)));
}

TEST(ParseJsonDocument, AByteOrderMarkIsNotWhiteSpace) {
  const auto parsed = parse_json_document("\xEF\xBB\xBF{}");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(),
            "parse error at line 1, column 1: a byte-order mark is not white space");
}

TEST(ParseJsonDocument, OneValueWithWhiteSpaceAroundIt) {
  EXPECT_TRUE(parse_json_document(" \t\r\n{\"a\": [1, 2.5, null, true]} \n"));
  const auto syntax = parse_json_document("{\"a\" 1}");
  ASSERT_FALSE(syntax);
  // rfind with position 0 tests only the start of the message. Column 6 is the 1, where a colon
  // was due; the rest is the library's wording and is left open.
  EXPECT_EQ(syntax.error().rfind("parse error at line 1, column 6: ", 0), 0u) << syntax.error();
  // Among these are a raw 0xFF byte, which is not valid UTF-8, and a form feed, which JSON does
  // not count as white space.
  for (const char* bad : {"", "  ", "{} {}", "{\"a\":1,}", "[1,]", "{\"a\":1} x", "// c\n{}",
                          "{'a':1}", "\"\xFF\"", "[1e999999]x", "\f{}"}) {
    const auto parsed = parse_json_document(bad);
    ASSERT_FALSE(parsed) << bad;
    // The reason alone, without the library's internal code.
    EXPECT_FALSE(parsed.error().empty());
    EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
  }
}

TEST(ParseJsonDocument, ErrorsToldByKindAndPositionQuoteNothingOfTheText) {
  // Bytes are counted from 1. In the first text the stray x is byte 20; the second is 17 bytes
  // long, so its missing quote is reported at byte 18, just past the end.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"token": "s3cret" x})",
       "syntax error while parsing object - invalid literal at byte 20"},
      {R"({"token": "s3cret)",
       "syntax error while parsing value - invalid string: missing closing "
       "quote at byte 18"},
      {R"({"token": s3cret})", "syntax error while parsing value - invalid literal at byte 11"},
      {"\xEF\xBB\xBF{}", "parse error at line 1, column 1: a byte-order mark is not white space"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json_document(c.text, JsonErrorText::kind_and_position);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
    EXPECT_EQ(parsed.error().find("s3"), std::string::npos);
  }
  // The library's own wording quotes what it read last.
  EXPECT_NE(parse_json_document(R"({"token": "s3cret)").error().find("s3cret"), std::string::npos);
}

TEST(ParseJsonDocument, KeysAreSortedByBytesAndTheLastDuplicateWins) {
  // Upper case sorts before lower case, and the two-byte é after both. The second "b" replaces the
  // 1 with 4.
  const auto parsed = parse_json_document(R"({"b": 1, "B": 2, "a": 3, "b": 4, "\u00e9": 5})");
  ASSERT_TRUE(parsed);
  std::string order;
  for (const auto& [key, value] : parsed->items()) order += key + "=" + value.dump() + " ";
  EXPECT_EQ(order, "B=2 a=3 b=4 \xC3\xA9=5 ");
}

TEST(ParseJsonDocument, NumbersKeepTheirKind) {
  const auto parsed =
      parse_json_document(R"([5, -5, 5.0, 6e4, 18446744073709551615, 18446744073709551616])");
  ASSERT_TRUE(parsed);
  const auto& a = *parsed;
  EXPECT_TRUE(a[0].is_number_unsigned());
  // The library's is_number_integer is true for unsigned values too, so the second condition is
  // what proves that -5 is stored as signed.
  EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_TRUE(a[3].is_number_float());
  // 18446744073709551615 is the largest u64 and stays an integer; the next literal, one higher,
  // becomes a float.
  EXPECT_TRUE(a[4].is_number_unsigned());
  EXPECT_TRUE(a[5].is_number_float());
}

}  // namespace
}  // namespace orvane::cortex::service::provider_config
