// Usage counts, request ids, retry delays and model lists read from provider replies.

#include "service/providers/http_util/reply_fields.h"

#include <gtest/gtest.h>

namespace orvane::cortex::service::providers::http_util {
namespace {

struct UsageCase {
  const char* usage;
  std::int64_t input, output, total;
};

// A newer name that is present but of the wrong type still hides the older one: input_tokens of
// 12.0 beside prompt_tokens of 9 reads as 0, not 9. Missing counts stay 0, and the total is not
// summed from the other two. Integers one past INT64_MAX also read as 0 instead of wrapping.
TEST(ReadUsage, TakesIntegersOnlyAndPrefersTheNewerNames) {
  const UsageCase cases[] = {
      {R"({"input_tokens": 12, "output_tokens": 3, "total_tokens": 15})", 12, 3, 15},
      {R"({"prompt_tokens": 7, "completion_tokens": 2})", 7, 2, 0},
      {R"({"input_tokens": 12.0, "prompt_tokens": 9})", 0, 0, 0},
      {R"({"input_tokens": "12", "prompt_tokens": 9})", 0, 0, 0},
      {R"({"input_tokens": -4, "total_tokens": 1e2})", -4, 0, 0},
      {R"({"input_tokens": 9223372036854775807, "output_tokens": 9223372036854775808})", INT64_MAX,
       0, 0},
      {"null", 0, 0, 0},
      {"[1, 2]", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const Json usage = Json::parse(c.usage);
    const image_analysis::ProviderUsage read = read_usage(&usage);
    EXPECT_EQ(read.input_tokens, c.input) << c.usage;
    EXPECT_EQ(read.output_tokens, c.output) << c.usage;
    EXPECT_EQ(read.total_tokens, c.total) << c.usage;
  }
  EXPECT_EQ(read_usage(nullptr).total_tokens, 0);
}

// Header names match whatever their case. A value with bytes outside ASCII, or an empty one, gives
// way to the JSON pointer, and an id that is not a string, such as the number 5, gives an empty
// result.
TEST(ProviderRequestId, HeaderFirstWhenVisibleAsciiElseJsonPointer) {
  const Json body = Json::parse(R"({"id": "body-id", "n": 5})");
  const HeaderMap headers(std::vector<std::pair<std::string, std::string>>{
      {"X-Request-Id", "hdr-id"}, {"x-bad", "caf\xC3\xA9"}, {"x-empty", ""}});
  EXPECT_EQ(provider_request_id(headers, body, "x-request-id", "/id"), "hdr-id");
  EXPECT_EQ(provider_request_id(headers, body, "x-bad", "/id"), "body-id");
  EXPECT_EQ(provider_request_id(headers, body, "x-empty", "/id"), "body-id");
  EXPECT_EQ(provider_request_id(headers, body, "not a name", std::nullopt), "");
  EXPECT_EQ(provider_request_id(headers, body, std::nullopt, "/n"), "");
  // An empty JSON pointer means the whole document, so a body that is just a string is the id
  // itself.
  EXPECT_EQ(provider_request_id(headers, Json("whole"), std::nullopt, ""), "whole");
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// No value means that the header gives no usable delay, which differs from a delay of 0.
struct RetryAfterCase {
  const char* value;
  std::optional<std::uint64_t> seconds;
};

// Spaces and tabs around the number are trimmed and one plus sign is accepted; " 7 " becomes 7 and
// is then cut to 5. The 21-digit value does not fit in 64 bits and gives no delay, not the cap. A
// no-break space is not trimmed, so it spoils the number.
TEST(RetryAfter, WholeSecondsCappedAtFive) {
  const RetryAfterCase cases[] = {
      {"2", 2},
      {" 7 ", 5},
      {"+3", 3},
      {"0", 0},
      {"30", 5},
      {"1.5", {}},
      {"-1", {}},
      {"+", {}},
      {"", {}},
      {"Wed, 21 Oct 2015 07:28:00 GMT", {}},
      {"123456789012345678901", {}},
      {"\t4\t", 4},
      {"4\xC2\xA0", {}},
      {"++3", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after(HeaderMap(Pairs{{"Retry-After", c.value}})), c.seconds)
        << '"' << c.value << '"';
  }
  EXPECT_EQ(retry_after(HeaderMap()), std::nullopt);
  // The first of repeated headers counts, neither the last nor the largest.
  EXPECT_EQ(retry_after(HeaderMap(Pairs{{"retry-after", "1"}, {"retry-after", "4"}})), 1u);
}

// Keeps order and duplicates, so the callers' comparisons also check those, and checks the source
// provider of each model on the way.
std::vector<std::pair<std::string, std::string>> ids_and_names(
    const std::vector<image_analysis::DiscoveredModel>& models) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& model : models) {
    EXPECT_EQ(model.source_provider_id(), "src");
    out.emplace_back(model.model_id(), model.display_name());
  }
  return out;
}

// An entry without an id is skipped, and a repeated id is kept. For "c" the display_name is a
// number: it hides the name "C", so the id serves as the display name.
TEST(ParseDiscoveredModels, StringsAndObjectsWithIdAndName) {
  const Json body = Json::parse(R"({"data": ["a", {"id": "b", "name": "B"}, {"name": "only"},
                                             {"id": "c", "display_name": 3, "name": "C"}, {"id": "a"}]})");
  auto models = parse_discovered_models(body, {}, "src", "OpenAI-compatible");
  ASSERT_TRUE(models.ok());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "a"}, {"b", "B"}, {"c", "c"}, {"a", "a"}};
  EXPECT_EQ(ids_and_names(models.value()), expected);
}

// The first pointer is resolved from the root of the reply, the other two from each entry of the
// array it finds. The second model has no label and shows its id.
TEST(ParseDiscoveredModels, ConfiguredPointersAreTrimmedAndUsed) {
  const Json body =
      Json::parse(R"({"result": {"models": [{"meta": {"key": "m1", "label": "Model 1"}},
                                                           {"meta": {"key": "m2"}}]}})");
  provider_config::ModelListResponseConfig config{" /result/models ", "/meta/key", "/meta/label"};
  auto models = parse_discovered_models(body, config, "src", "OpenAI-compatible");
  ASSERT_TRUE(models.ok());
  const std::vector<std::pair<std::string, std::string>> expected = {{"m1", "Model 1"},
                                                                     {"m2", "m2"}};
  EXPECT_EQ(ids_and_names(models.value()), expected);
}

TEST(ParseDiscoveredModels, NoArrayNamesThePlaceAndShowsTheRedactedReply) {
  // By default only "data" is looked at, so the array under "models" does not help. The excerpt is
  // printed from the parsed JSON with its keys sorted, hence api_key comes first there.
  const Json body = Json::parse(R"({"models": [], "api_key": "sk-live"})");
  auto by_default = parse_discovered_models(body, {}, "src", "OpenAI-compatible");
  ASSERT_FALSE(by_default.ok());
  EXPECT_EQ(by_default.error().kind(), image_analysis::ProviderError::Kind::InvalidResponse);
  EXPECT_EQ(by_default.error().message(),
            "OpenAI-compatible model list response failed schema validation: expected top-level "
            "\"data\" array of "
            "model objects; response excerpt: {\"api_key\":\"[redacted]\",\"models\":[]}");
  // The "models" array is empty, so its element 0 does not exist and the pointer finds nothing.
  provider_config::ModelListResponseConfig config{"/models/0", {}, {}};
  auto configured = parse_discovered_models(body, config, "src", "Anthropic-compatible");
  ASSERT_FALSE(configured.ok());
  EXPECT_EQ(configured.error().message(),
            "Anthropic-compatible model list response failed schema validation: expected model "
            "array at JSON "
            "pointer /models/0; response excerpt: {\"api_key\":\"[redacted]\",\"models\":[]}");
}

}  // namespace
}  // namespace orvane::cortex::service::providers::http_util
