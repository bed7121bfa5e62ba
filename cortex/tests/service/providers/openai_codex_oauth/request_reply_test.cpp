// The Responses request bodies and the reading of the final response: where the text is, the
// JSON answer in it, and the answer read through the dialect, with its validity rules.

#include "service/providers/http_util/excerpts.h"
#include "service/providers/openai_codex_oauth/dialect.h"
#include "service/providers/openai_codex_oauth/reply.h"
#include "service/providers/openai_codex_oauth/request.h"
#include "tests/service/providers/dialect_reading.h"
#include "tests/service/providers/openai_codex_oauth/codex_fixture.h"

#include <gtest/gtest.h>

namespace orvane::cortex::service::providers::openai_codex_oauth::test {
namespace {

using namespace providers::test_support;
using task::AnalysisParts;
using task::ReplyStamp;

const Json kSchema = {{"type", "object"}};

// Comparing the whole serialized text pins the key order as well as the values. Both prompts
// travel as input messages, while the instructions field is sent empty.
TEST(CodexRequestBody, CarriesBothPromptsTheImageAndTheStrictFormatInKeyOrder) {
  auto entry = model_entry("codex-1");
  const CodexPrompt prompt{"system text", "user text"};
  const Json body = codex_request_body("codex-1", entry, kImageUrl,
                                       {kSchema, "orvane_image_rating", true}, prompt);
  EXPECT_EQ(
      http_util::compact_json(body),
      R"({"input":[{"content":[{"text":"system text","type":"input_text"}],"role":"system"},)"
      R"({"content":[{"text":"user text","type":"input_text"},)"
      R"({"image_url":"data:image/gif;base64,R0lGODlh","type":"input_image"}],"role":"user"}],)"
      R"("instructions":"","model":"codex-1","store":false,"stream":true,)"
      R"("text":{"format":{"name":"orvane_image_rating","schema":{"type":"object"},)"
      R"("strict":true,"type":"json_schema"}}})");

  entry.data_collection = "deny";
  const Json denied =
      codex_request_body("codex-1", entry, kImageUrl, {kSchema, "n", false}, prompt);
  // Keys are written in sorted order, so data_collection comes ahead of input. The 28 characters
  // compared run just into the next key, which shows that the setting is the first field.
  EXPECT_EQ(http_util::compact_json(denied).substr(0, 28), R"({"data_collection":"deny","i)");
  // Without a model entry there is no setting to copy, so the field is left out rather than sent
  // as null.
  EXPECT_FALSE(codex_request_body("codex-1", std::nullopt, kImageUrl, {kSchema, "n", false}, prompt)
                   .contains("data_collection"));
}

// Each label stands directly before its image, and its number is the position in the list counted
// from 0. The model refers to images by these numbers in its answer, so labels and order must stay
// in step.
TEST(CodexRequestBody, ABatchLabelsEachImageByItsIndex) {
  const std::vector<std::string> urls = {"data:a", "data:b"};
  const Json body = codex_batch_request_body("m", urls, kSchema, false, {"s", "u"});
  EXPECT_EQ(body.at("input").at(1).at("content"), Json::parse(R"([{"type":"input_text","text":"u"},
                            {"type":"input_text","text":"Image index 0:"},
                            {"type":"input_image","image_url":"data:a"},
                            {"type":"input_text","text":"Image index 1:"},
                            {"type":"input_image","image_url":"data:b"}])"));
  EXPECT_EQ(body.at("text").at("format").at("name"), "orvane_image_analysis_batch");
  EXPECT_EQ(body.at("text").at("format").at("strict"), false);
  EXPECT_FALSE(body.contains("data_collection"));
}

// The access token is not part of this list. Only the account and the feature header are built
// here from the profile.
TEST(CodexRequestHeaders, NameTheAccountAndTheBetaFeature) {
  const CodexTokenProfile profile{"at", "acct-9", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(codex_request_headers(profile),
            (http_util::HeaderList{{"chatgpt-account-id", "acct-9"},
                                   {"OpenAI-Beta", "responses=experimental"}}));
}

// Letter case and parameters do not matter, but a control or non-ASCII byte anywhere in the value
// rules it out even when application/json is present. A missing header counts as not JSON.
TEST(IsJsonContentType, NeedsAVisibleAsciiTypeContainingApplicationJson) {
  const struct {
    std::optional<std::string> type;
    bool json;
  } cases[] = {
      {"application/json", true},      {"Application/JSON; charset=utf-8", true},
      {"text/event-stream", false},    {std::nullopt, false},
      {"application/json\x01", false}, {"application/json; q=\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    http_util::HeaderMap headers;
    if (c.type) headers.add("Content-Type", *c.type);
    EXPECT_EQ(is_json_content_type(headers), c.json) << c.type.value_or("<none>");
  }
}

// The top-level output_text wins if it is a string, otherwise the output items are searched in
// order. In the long case the reasoning item has no content, the refusal is passed over despite
// its text, the number 7 is not a string, and so "late" from the last part is taken. Unexpected
// shapes give no text rather than an error.
TEST(CodexOutputText, TakesTheFirstPlaceThatHoldsAString) {
  const struct {
    const char* response;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"output_text": "top", "output": [{"content": [{"text": "part"}]}]})", "top"},
      {R"({"output_text": 5, "output": [{"content": [{"text": "first"}]}]})", "first"},
      {R"({"output": [{"content": [{"output_text": "alt"}]}]})", "alt"},
      {R"({"output": [{"type": "reasoning"}, {"content": [{"type": "refusal", "text": "no"},
          {"type": "output_text", "text": 7}, {"type": "text", "output_text": "late"}]}]})",
       "late"},
      {R"({"output": [{"content": [{"type": "output_text"}]}]})", std::nullopt},
      {R"({"output": "none"})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codex_output_text(Json::parse(c.response)), c.text) << c.response;
}

// The two failures quote different things: without text the excerpt shows the response itself,
// with the reasoning summary left out, while text that is not JSON is quoted as content. A
// Markdown code fence around the JSON is accepted.
TEST(CodexOutputJson, ExplainsAResponseWithoutTextWithARedactedExcerpt) {
  const auto missing = codex_output_json(Json::parse(
      R"({"id": "r", "output": [{"type": "reasoning", "summary": "secret thoughts"}]})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), image_analysis::ProviderError::Kind::InvalidResponse);
  EXPECT_EQ(missing.error().message(),
            "Codex response did not contain output text; response excerpt: "
            R"({"id":"r","output":[{"omitted":"provider reasoning omitted","type":"reasoning"}]})");
  const auto fenced = codex_output_json(Json{{"output_text", "```json\n{\"a\": 1}\n```"}});
  ASSERT_TRUE(fenced.ok());
  EXPECT_EQ(fenced.value(), (Json{{"a", 1}}));
  const auto prose = codex_output_json(Json{{"output_text", "no json here"}});
  ASSERT_FALSE(prose.ok());
  EXPECT_EQ(prose.error().message(),
            "provider response content was not valid JSON; content excerpt: no json here");
}

// The answer is serialized into a string inside the response, as a model returns it, so the
// readers must parse it a second time.
Json answer_response(const Json& answer) { return Json{{"output_text", answer.dump()}}; }

const ReplyStamp kStamp{"codex-1", "req-1", {1, 2, 3}};

// The dialect that reads the replies here; it never sends.
const CodexDialect& dialect() {
  // The statics are built in this order on the first call and destroyed in reverse, so the client
  // and the profile outlive the reader made from them.
  static test_support::NoClient client;
  static const ProviderConfig profile = codex_profile("http://127.0.0.1:1");
  static const CodexDialect reader(profile, client, builtin_codex_oauth_settings());
  return reader;
}

// Either caption or description supplies the caption, trimmed of outer spaces. Tags are trimmed
// too, and those that are not strings or are empty are dropped, so " cat ", 3 and "" leave just
// "cat".
TEST(CodexDescribeAnswer, NeedsACaptionAndKeepsConfidenceWithinZeroToOne) {
  const auto described = read_described(dialect(),
                                        answer_response({{"caption", " A cat "},
                                                         {"tags", {" cat ", 3, ""}},
                                                         {"scene", "room"},
                                                         {"confidence", 0.5}}),
                                        kStamp);
  ASSERT_TRUE(described.ok());
  EXPECT_EQ(described.value().caption, "A cat");
  EXPECT_EQ(described.value().tags, std::vector<std::string>{"cat"});
  EXPECT_EQ(described.value().scene, "room");
  EXPECT_EQ(described.value().confidence, 0.5);
  EXPECT_EQ(described.value().model, "codex-1");
  EXPECT_EQ(described.value().provider_request_id, "req-1");
  EXPECT_EQ(described.value().usage.total_tokens, 3);
  // A confidence outside the range does not fail the answer and is not clamped to the nearest
  // bound: 1.5 becomes 0.0, not 1.0.
  EXPECT_EQ(read_described(dialect(), answer_response({{"description", "d"}, {"confidence", 1.5}}),
                           kStamp)
                .value()
                .confidence,
            0.0);
  // A caption of spaces alone is empty after trimming and so counts as missing, which fails the
  // schema check.
  EXPECT_EQ(
      read_described(dialect(), answer_response({{"description", "  "}}), kStamp).error().kind(),
      image_analysis::ProviderError::Kind::SchemaValidation);
}

// The value counts, not how the number is written: 3.0 is accepted as 3, while 3.5, the string "3"
// and null are refused. Values outside the range are refused rather than clamped, and a missing
// rating fails as well.
TEST(CodexScoreAnswer, AcceptsOnlyAWholeNumberFromOneToFive) {
  const struct {
    Json rating;
    bool valid;
  } cases[] = {{3, true},    {3.0, true}, {1, true},  {5, true},   {3.5, false},
               {"3", false}, {0, false},  {6, false}, {-3, false}, {nullptr, false}};
  for (const auto& c : cases) {
    const auto rated = read_scored(
        dialect(),
        answer_response({{"rating", c.rating}, {"rubric_id", "r1"}, {"reasons", "fine"}}), kStamp);
    EXPECT_EQ(rated.ok(), c.valid) << c.rating.dump();
    if (rated.ok()) {
      EXPECT_EQ(rated.value().rubric_id, "r1");
      EXPECT_EQ(rated.value().reasons, "fine");
    } else {
      EXPECT_EQ(rated.error().kind(), image_analysis::ProviderError::Kind::SchemaValidation);
    }
  }
  EXPECT_FALSE(read_scored(dialect(), answer_response(Json::object()), kStamp).ok());
}

// The first flag asks for the understanding, the second for the rating. A rating of 0 is harmless
// when no rating was asked for and fatal when one was; a rating alone is enough if only that was
// requested. Asking for neither part fails even with a complete answer.
TEST(CodexAnalysisAnswer, HoldsEachRequestedPartToItsRule) {
  const struct {
    Json answer;
    AnalysisParts parts;
    bool valid;
  } cases[] = {
      {{{"description", "d"}}, {true, false}, true},
      {{{"description", "d"}, {"rating", 0}}, {true, false}, true},
      {{{"description", "d"}, {"rating", 0}}, {true, true}, false},
      {{{"description", "d"}, {"rating", 4}}, {true, true}, true},
      {{{"rating", 4}}, {false, true}, true},
      {{{"rating", 4}}, {true, true}, false},
      {{{"description", "d"}, {"rating", 4}}, {false, false}, false},
  };
  for (const auto& c : cases) {
    const auto analysis = read_analysed(dialect(), answer_response(c.answer), kStamp, c.parts);
    EXPECT_EQ(analysis.ok(), c.valid) << c.answer.dump();
    if (!analysis.ok()) {
      EXPECT_EQ(analysis.error().kind(), image_analysis::ProviderError::Kind::SchemaValidation);
      continue;
    }
    // A valid result holds exactly the requested parts, so a rating that was present but not asked
    // for is not passed on.
    EXPECT_EQ(analysis.value().understanding.has_value(), c.parts.understanding);
    EXPECT_EQ(analysis.value().rating.has_value(), c.parts.rating);
  }
}

// A batch reply read as the flow reads it, every item pending.
task::BatchParse batch_of(const Json& response, std::uint64_t count) {
  // Marks the items 0 to count - 1 as still waiting for an answer, and the flags below ask for the
  // understanding only. Faults in the reply come back inside the parse result, which is why the
  // callers look at its failures.
  std::vector<std::uint64_t> pending;
  for (std::uint64_t index = 0; index < count; ++index) pending.push_back(index);
  auto read = read_batch_reply(dialect(), response, kStamp, count, pending, {true, false});
  return std::move(read.value());
}

// An element counts only if its index is a whole number within the batch, and the first one for an
// index wins. In the second case index 7 is ignored and the later blank entry for 1 does no harm;
// in the third "1" and 1.5 are skipped and the proper entries are used. A missing item or a blank
// description fails.
TEST(CodexBatchAnswer, ReturnsItemOrderFromTheFirstElementOfEachIndex) {
  const struct {
    const char* results;
    bool valid;
  } cases[] = {
      {R"([{"index": 1, "description": "b"}, {"index": 0, "description": "a"}])", true},
      {R"([{"index": 0, "description": "a"}, {"index": 1, "description": "b"},
          {"index": 7, "description": "extra"}, {"index": 1, "description": ""}])",
       true},
      {R"([{"index": "1", "description": "x"}, {"index": 1.5, "description": "x"},
          {"index": 0, "description": "a"}, {"index": 1, "description": "b"}])",
       true},
      {R"([{"index": 0, "description": "a"}])", false},
      {R"([{"index": 0, "description": "a"}, {"index": 1, "description": " "}])", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    const Json answer = {{"results", Json::parse(c.results)}};
    const auto batch = batch_of(answer_response(answer), 2);
    EXPECT_EQ(batch.failures.empty(), c.valid) << c.results;
    if (!c.valid) {
      // The whole batch fails, with its first fault.
      ASSERT_EQ(batch.failures.size(), 1u);
      // Item 0 was readable in two of the failing cases, yet it is not kept: a fault in one item
      // discards the whole batch and is reported once, not once per item.
      EXPECT_TRUE(batch.parsed.empty());
      EXPECT_EQ(batch.failures[0].error.kind(),
                image_analysis::ProviderError::Kind::SchemaValidation);
      continue;
    }
    // The first case lists index 1 first, so finding "a" before "b" shows that the results were
    // put back in item order.
    ASSERT_EQ(batch.parsed.size(), 2u);
    EXPECT_EQ(batch.parsed[0].second.understanding->caption, "a");
    EXPECT_EQ(batch.parsed[1].second.understanding->caption, "b");
    EXPECT_EQ(batch.parsed[1].second.provider_request_id, "req-1");
  }
  // An answer without a results list breaks the schema, whereas the response without text below
  // never yields an answer to check and so keeps the InvalidResponse kind.
  const auto unlisted = batch_of(answer_response({{"items", Json::array()}}), 1);
  ASSERT_EQ(unlisted.failures.size(), 1u);
  EXPECT_EQ(unlisted.failures[0].error.kind(),
            image_analysis::ProviderError::Kind::SchemaValidation);
  // A response without text fails the batch with the answer's own error.
  const auto textless = batch_of(Json{{"output", Json::array()}}, 1);
  ASSERT_EQ(textless.failures.size(), 1u);
  EXPECT_EQ(textless.failures[0].error.kind(),
            image_analysis::ProviderError::Kind::InvalidResponse);
}

}  // namespace
}  // namespace orvane::cortex::service::providers::openai_codex_oauth::test
