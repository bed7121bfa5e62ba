// The Messages request side without the network: the credential's two forms, the header order
// and the refusal of control characters, the URL, model choice and the fail-closed gates, and
// the exact bodies with their repair blocks.

#include "service/providers/anthropic_messages/dialect.h"
#include "service/providers/anthropic_messages/request.h"
#include "service/providers/http_util/curl_http_client.h"
#include "service/providers/task/batch_items.h"
#include "service/providers/task/task_call.h"

#include "tests/service/providers/anthropic_messages/messages_fixture.h"

#include <gtest/gtest.h>

#include <map>

namespace orvane::cortex::service::providers::anthropic_messages {
namespace {

using namespace test;
using task::BatchItemFailure;

std::string lines(const std::vector<std::string>& parts) { return task::join(parts, "\n"); }

TEST(AuthHeaders, EachTypeGivesItsOwnFormOrItsRefusal) {
  struct Case {
    std::string_view type;
    std::optional<std::string_view> credential;
    std::optional<std::string_view> bearer;
    std::optional<Header> extra;
    std::string_view error;
  };
  const Case cases[] = {
      {"bearer", kSecret, kSecret, std::nullopt, ""},
      {"bearer", "", "", std::nullopt, ""},
      {"bearer", std::nullopt, {}, {}, "bearer provider called without a credential"},
      {"api_key_header", kSecret, std::nullopt, Header{"x-api-key", std::string(kSecret)}, ""},
      {"api_key_header", "", std::nullopt, Header{"x-api-key", ""}, ""},
      {"api_key_header",
       std::nullopt,
       {},
       {},
       "api_key_header provider called without a credential"},
      {"none", kSecret, std::nullopt, std::nullopt, ""},
      {"Bearer", kSecret, {}, {}, "unsupported auth type Bearer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.credential ? " with credential" : " without"));
    auto auth = auth_headers(c.type, c.credential);
    if (!c.error.empty()) {
      ASSERT_FALSE(auth.ok());
      EXPECT_EQ(auth.error().kind(), image_analysis::ProviderError::Kind::Upstream);
      EXPECT_EQ(auth.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(auth.ok());
    EXPECT_EQ(auth.value().bearer_token, c.bearer);
    EXPECT_EQ(auth.value().extra_header, c.extra);
  }
}

TEST(AnthropicRequestHeaders, VersionFirstAttributionBetweenApiKeyLast) {
  auto profile = messages_profile("http://127.0.0.1:1");
  profile.attribution_headers = {{"X-Title", "Orvane"}, {"HTTP-Referer", "https://orvane.example"}};
  EXPECT_EQ(anthropic_request_headers(profile, Header{"x-api-key", "k"}),
            (http_util::HeaderList{{"anthropic-version", "2023-06-01"},
                                   {"HTTP-Referer", "https://orvane.example"},
                                   {"X-Title", "Orvane"},
                                   {"x-api-key", "k"}}));
  profile.attribution_headers.clear();
  EXPECT_EQ(anthropic_request_headers(profile, std::nullopt),
            (http_util::HeaderList{{"anthropic-version", "2023-06-01"}}));
}

TEST(PrepareAuth, AControlCharacterInAHeaderValueIsRefusedWithoutShowingIt) {
  const std::string secret_with_break = "sk-ant-\r\nX-Injected: 1";
  struct Case {
    std::string_view type;
    std::string credential;
    std::map<std::string, std::string> attribution;
    std::string_view error;
  };
  const Case cases[] = {
      {"api_key_header",
       secret_with_break,
       {},
       "header x-api-key value contains a control character; request not sent"},
      {"bearer", "sk\tant", {}, "bearer token contains a control character; request not sent"},
      {"none",
       "",
       {{"X-Title", std::string("Orv\x7F"
                                "ane")}},
       "header X-Title value contains a control character; request not sent"},
      {"bearer",
       std::string("sk\0ant", 6),
       {},
       "bearer token contains a control character; request not sent"},
  };
  for (const auto& c : cases) {
    auto profile = messages_profile("http://127.0.0.1:1");
    profile.auth.type = c.type;
    profile.attribution_headers = c.attribution;
    auto auth = anthropic_auth(profile, c.credential);
    ASSERT_FALSE(auth.ok()) << c.error;
    EXPECT_EQ(auth.error().kind(), image_analysis::ProviderError::Kind::Upstream);
    EXPECT_EQ(auth.error().message(), c.error);
  }
  auto plain = anthropic_auth(messages_profile("http://127.0.0.1:1"), kSecret);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value().headers.back(), (Header{"x-api-key", std::string(kSecret)}));
}

TEST(RequestUrl, IsBaseThenEndpointAsWritten) {
  auto profile = messages_profile("https://api.example/");
  EXPECT_EQ(request_url(profile), "https://api.example//v1/messages");
  profile.endpoint = "messages";
  EXPECT_EQ(request_url(profile), "https://api.example/messages");
}

TEST(Prepare, ModelChoiceAndTheGatesComeBeforeTheCredential) {
  auto profile = messages_profile("http://127.0.0.1:1");
  const auto client = http_util::build_http_client().value();
  const AnthropicDialect dialect(profile, *client);
  // As a model listing would have found it.
  dialect.discovered()->merge(profile, test_support::listing({"listed-later"}));
  auto prepare = [&](std::string_view model_id, std::optional<std::string_view> credential) {
    return task::gate_call(dialect, model_id, credential);
  };
  struct Case {
    std::string mode;
    std::string_view model_id;
    std::optional<std::string_view> credential;
    std::string_view slug;  // empty: a failure is expected
    std::string_view error;
  };
  const Case cases[] = {
      {"tool", "", kSecret, "claude-vision", ""},
      {"tool", "  ", kSecret, "claude-vision", ""},
      {"tool", "listed-later", kSecret, "listed-later", ""},
      {"tool", "text-only", kSecret, "",
       "selected model does not support structured output; failing closed"},
      {"none", "", kSecret, "",
       "provider config does not request structured output; failing closed"},
      {"tool", "", std::nullopt, "", "api_key_header provider called without a credential"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model_id) + " " + c.mode);
    profile.structured_output.mode = c.mode;
    auto prepared = prepare(c.model_id, c.credential);
    if (c.slug.empty()) {
      ASSERT_FALSE(prepared.ok());
      EXPECT_EQ(prepared.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(prepared.ok()) << prepared.error().text();
    EXPECT_EQ(prepared.value().model.slug, c.slug);
    EXPECT_EQ(prepared.value().auth.headers.front().first, "anthropic-version");
  }
  profile.structured_output.mode = "tool";
  for (const char* unknown : {" claude-vision", "CLAUDE-VISION", "other"}) {
    auto missing = prepare(unknown, kSecret);
    ASSERT_FALSE(missing.ok()) << unknown;
    EXPECT_EQ(missing.error().kind(), image_analysis::ProviderError::Kind::UnknownModel);
  }
  // A default model without a catalogue entry passes the gate.
  profile.defaults.model = "uncatalogued";
  auto uncatalogued = prepare("", kSecret);
  ASSERT_TRUE(uncatalogued.ok());
  EXPECT_FALSE(uncatalogued.value().model.entry);
}

const image_analysis::BuiltPrompt kPrompt{"SYS", "USER"};
const task::UploadImage kUpload{"image/gif", std::string(kImageBase64)};
const Json kSchema = Json{{"type", "object"}};
constexpr std::string_view kImageBlock =
    R"({"source":{"data":"R0lGODlh","media_type":"image/gif","type":"base64"},"type":"image"})";

std::string one_image_body(std::string_view extra_blocks) {
  return std::string(R"({"max_tokens":1200,"messages":[{"content":[)") + std::string(kImageBlock) +
         R"(,{"text":"USER","type":"text"})" + std::string(extra_blocks) +
         R"(],"role":"user"}],"model":"claude-vision","stream":false,"system":"SYS",)"
         R"("temperature":0.2,"tool_choice":{"name":"orvane_image_understanding","type":"tool"},)"
         R"("tools":[{"description":"Return the Orvane image-analysis result as a JSON object )"
         R"(matching input_schema.","input_schema":{"type":"object"},)"
         R"("name":"orvane_image_understanding"}]})";
}

TEST(AnthropicRequestBody, IsWrittenCompactlyInKeyOrder) {
  const auto profile = messages_profile("http://127.0.0.1:1");
  const Json first = anthropic_request_body(profile, "claude-vision", kUpload, kSchema,
                                            "orvane_image_understanding", kPrompt, std::nullopt);
  EXPECT_EQ(http_util::compact_json(first), one_image_body(""));

  const std::string repair =
      lines({"Your previous tool input did not match the required schema: provider response "
             "failed schema validation",
             "", "Call the tool again with exactly this shape:", "{",
             "  \"description\": \"non-empty string\",", "  \"rating\": 1,",
             "  \"rating_reason\": \"string\"", "}", "",
             "The tool input must be a flat object. Do not nest fields under \"understanding\" "
             "or a rating object."});
  EXPECT_EQ(single_repair_text(image_analysis::ProviderError::schema_validation()), repair);
  const Json second = anthropic_request_body(profile, "claude-vision", kUpload, kSchema,
                                             "orvane_image_understanding", kPrompt,
                                             image_analysis::ProviderError::schema_validation());
  EXPECT_EQ(
      http_util::compact_json(second),
      one_image_body("," + http_util::compact_json(Json{{"text", repair}, {"type", "text"}})));
}

TEST(AnthropicBatchRequestBody, LabelsEveryImageAndAppendsTheRepairOfFailedIndexesOnly) {
  const auto profile = messages_profile("http://127.0.0.1:1");
  const std::vector<task::UploadImage> uploads = {kUpload, kUpload};
  const Json first =
      anthropic_batch_request_body(profile, "claude-vision", uploads, kSchema, kPrompt, {});
  const std::string label0 = R"({"text":"Image index 0:","type":"text"})";
  const std::string label1 = R"({"text":"Image index 1:","type":"text"})";
  const std::string head =
      R"({"max_tokens":1200,"messages":[{"content":[{"text":"USER","type":"text"},)" + label0 +
      "," + std::string(kImageBlock) + "," + label1 + "," + std::string(kImageBlock);
  const std::string tail =
      R"(],"role":"user"}],"model":"claude-vision","stream":false,"system":"SYS",)"
      R"("temperature":0.2,"tool_choice":{"name":"orvane_image_analysis_batch","type":"tool"},)"
      R"("tools":[{"description":"Return Orvane batch image-analysis results as JSON matching )"
      R"(input_schema.","input_schema":{"type":"object"},"name":"orvane_image_analysis_batch"}]})";
  EXPECT_EQ(http_util::compact_json(first), head + tail);

  const std::vector<BatchItemFailure> failures = {
      {image_analysis::ProviderError::invalid_response(
           "batch response omitted required result index 1"),
       "null", 1},
      {image_analysis::ProviderError::schema_validation(), R"({"index":0})", 0}};
  const std::string repair = lines(
      {"Some result items from the previous batch tool input did not match the required "
       "per-item schema.",
       "",
       "Repair only the failed item indexes below. Call the tool again and return a JSON object "
       "with a \"results\" array containing only corrected objects for these failed indexes.",
       "",
       "index 1",
       "bad_json: null",
       "error: batch response omitted required result index 1",
       "",
       "index 0",
       R"(bad_json: {"index":0})",
       "error: provider response failed schema validation",
       "",
       "Each corrected item must match this exact shape:",
       "{",
       "  \"index\": 0,",
       "  \"description\": \"non-empty string\",",
       "  \"rating\": 1,",
       "  \"rating_reason\": \"string\"",
       "}",
       "",
       "Do not include prose or markdown. Do not add extra fields. Do not return already-valid "
       "indexes."});
  const Json second =
      anthropic_batch_request_body(profile, "claude-vision", uploads, kSchema, kPrompt, failures);
  EXPECT_EQ(http_util::compact_json(second),
            head + "," + http_util::compact_json(Json{{"text", repair}, {"type", "text"}}) + tail);
}

}  // namespace
}  // namespace orvane::cortex::service::providers::anthropic_messages
