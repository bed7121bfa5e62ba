// Reading Chat Completions replies: where the answer is, the output ceiling, and the answer
// read through the dialect by the shared readers, with their rules for captions, ratings and
// confidence.

#include "service/providers/openai_chat_compatible/dialect.h"
#include "service/providers/openai_chat_compatible/reply.h"

#include "tests/service/providers/dialect_reading.h"
#include "tests/service/providers/openai_chat_compatible/chat_fixture.h"

#include <gtest/gtest.h>

namespace orvane::cortex::service::providers::openai_chat_compatible {
namespace {

using namespace test;
using task::parse_flat_analysis;

// Builds a one-choice reply around a raw message, for shapes that a plain content value cannot
// express, such as tool calls or a message with no content key. The finish reason defaults to
// stop, so only the output-ceiling cases pass another one.
Json with_message(Json message, const char* finish_reason = "stop") {
  return Json{{"choices", Json::array({Json{{"finish_reason", finish_reason},
                                            {"message", std::move(message)}}})}};
}

// Shared by the tests in this file and const, so a test that needs another pointer copies it first
// and changes the copy.
const ProviderConfig kProfile = chat_profile("http://127.0.0.1:1");
const std::string kAnswer = R"({"description": "A cat"})";

// The reply read as the flow reads a score, stamped with the request id of its header.
image_analysis::ProviderResult<image_analysis::ImageRating> rating_of(
    const Json& reply, const std::string& request_id = "req") {
  // Declared before the dialect built on it, so it is destroyed after the dialect.
  NoClient client;
  const ChatDialect dialect(kProfile, client);
  // The reply goes in twice: once as the source of the answer, and once inside the stamp, which
  // adds the request id, usage and model name that the model's own JSON does not carry.
  return read_scored(
      dialect, reply,
      dialect.stamp({http_util::HeaderMap({{"x-request-id", request_id}}), reply, {}}, "vision-1"));
}

// Reads a reply as a description rather than a score. No headers are passed, and the profile can
// be replaced so that a test can vary the response pointers.
image_analysis::ProviderResult<image_analysis::ImageUnderstanding> understanding_of(
    const Json& reply, const ProviderConfig& profile = kProfile) {
  NoClient client;
  const ChatDialect dialect(profile, client);
  return read_described(dialect, reply, dialect.stamp({{}, reply, {}}, "vision-1"));
}

TEST(ChatContent, FindsTheAnswerInContentOrCallArguments) {
  // Each shape must yield the same object. In the tool-call case the first call has no function,
  // so the reader has to go on to the second. In the parsed case the function call carries an
  // empty object, which would come back instead if calls were looked at before the parsed field.
  // Arguments may be JSON text or a ready object.
  const std::pair<const char*, Json> cases[] = {
      {"fenced content", chat_reply("Sure:\n```json\n" + kAnswer + "\n```")},
      {"tool call arguments",
       with_message(Json::parse(R"({"content": null, "tool_calls": [{"id": "c1"},
          {"function": {"name": "f", "arguments": "{\"description\": \"A cat\"}"}}]})"))},
      {"parsed before calls",
       with_message(Json::parse(R"({"content": null, "parsed": {"description": "A cat"},
          "function_call": {"arguments": "{}"}})"))},
      {"function call object",
       with_message(Json::parse(R"({"function_call": {"arguments": {"description": "A cat"}}})"))},
      {"object content", chat_reply(Json::parse(kAnswer))},
  };
  for (const auto& [name, reply] : cases) {
    auto answer = chat_content(kProfile, reply);
    ASSERT_TRUE(answer.ok()) << name;
    EXPECT_EQ(answer.value(), Json::parse(kAnswer)) << name;
  }
}

TEST(ChatContent, MissingOrNullAnswersNameThePointerAndFinishReason) {
  // Content that is null and a path that does not exist give different messages, and only the null
  // one reports the finish reason. Text that is there but does not parse is quoted as an excerpt,
  // taken from the call arguments when the content is null.
  const std::pair<Json, std::string> cases[] = {
      {chat_reply(nullptr),
       "provider response content at pointer /choices/0/message/content was null and no JSON "
       "tool-call arguments "
       "were found (finish_reason: stop)"},
      {Json{{"choices", Json::array()}},
       "provider response did not contain JSON content at pointer /choices/0/message/content; "
       "expected "
       "OpenAI-compatible choices[0].message.content or tool-call arguments"},
      {with_message(Json{{"content", "no json here"}}),
       "provider response content was not valid JSON; content excerpt: no json here"},
      {with_message(Json::parse(
           R"({"content": null, "tool_calls": [{"function": {"arguments": "nope"}}]})")),
       "provider response content was not valid JSON; content excerpt: nope"},
  };
  for (const auto& [reply, message] : cases) {
    auto answer = chat_content(kProfile, reply);
    ASSERT_FALSE(answer.ok()) << message;
    EXPECT_EQ(answer.error().kind(), image_analysis::ProviderError::Kind::InvalidResponse);
    EXPECT_EQ(answer.error().message(), message);
  }
  // The message names the configured pointer, while its hint about the expected shape stays the
  // same whatever the pointer is.
  auto pointed = kProfile;
  pointed.response.content_json_pointer = "/output";
  EXPECT_EQ(chat_content(pointed, Json{{"x", 1}}).error().message(),
            "provider response did not contain JSON content at pointer /output; expected "
            "OpenAI-compatible "
            "choices[0].message.content or tool-call arguments");
  pointed.response.content_json_pointer = "";
  EXPECT_EQ(chat_content(pointed, Json{{"description", "whole"}}).value(),
            (Json{{"description", "whole"}}));
}

TEST(ContentExcerpt, ShowsTheAnswerOrTheRedactedReply) {
  // Runs of whitespace collapse to one space and the ends are trimmed, which keeps the excerpt on
  // one line.
  EXPECT_EQ(content_excerpt(kProfile, chat_reply("  two\n lines ")), "two lines");
  EXPECT_EQ(content_excerpt(kProfile, chat_reply(nullptr)), "null");
  // Call arguments given as an object are shown as compact JSON.
  EXPECT_EQ(
      content_excerpt(kProfile, with_message(Json::parse(
                                    R"({"tool_calls": [{"function": {"arguments": {"b": 1}}}]})"))),
      R"({"b":1})");
  // With neither content nor calls the whole reply is shown, so the value under api_key is
  // replaced before the text can reach an error message.
  EXPECT_EQ(content_excerpt(kProfile, Json{{"error", "x"}, {"api_key", "k"}}),
            R"({"api_key":"[redacted]","error":"x"})");
  // The limit applies to the text before the dots: 1300 characters are cut to 1200 and the three
  // dots are added on top, giving 1203.
  EXPECT_EQ(content_excerpt(kProfile, chat_reply(std::string(1300, 'z'))),
            std::string(1200, 'z') + "...");
}

TEST(CheckOutputCeiling, OnlyAnEmptyAnswerCutAtLengthWithoutCalls) {
  const std::string ceiling =
      "model exhausted its own max output budget (finish_reason=length) before producing content; "
      "the request sent "
      "no max_tokens limit, so this is the provider/model's own output ceiling \xE2\x80\x94 use a "
      "model with a larger "
      "output window, fewer images per batch, or a non-reasoning model";
  // Checks the expected text itself, so a slip in joining the split literals shows here and not as
  // a puzzling mismatch below. The size is in bytes, so the escaped dash counts as three.
  ASSERT_EQ(ceiling.size(), 273u);
  EXPECT_EQ(check_output_ceiling(kProfile, chat_reply("", "length"))->message(), ceiling);
  EXPECT_EQ(check_output_ceiling(kProfile, chat_reply(nullptr, "length"))->message(), ceiling);
  // Content of whitespace alone counts as no answer, and the error is Upstream, not the
  // InvalidResponse that chat_content gives for unreadable answers.
  EXPECT_EQ(check_output_ceiling(kProfile, chat_reply(" \n", "length"))->kind(),
            image_analysis::ProviderError::Kind::Upstream);
  // Each of these three breaks one condition: the finish reason is not length, some content was
  // produced even though it is cut off, or a tool_calls key is present even though its value is
  // null.
  EXPECT_FALSE(check_output_ceiling(kProfile, chat_reply("", "stop")));
  EXPECT_FALSE(check_output_ceiling(kProfile, chat_reply("{", "length")));
  EXPECT_FALSE(check_output_ceiling(
      kProfile, with_message(Json{{"content", nullptr}, {"tool_calls", nullptr}}, "length")));
}

// The rating is kept as JSON source text so that a case can choose its exact spelling and type.
struct RatingCase {
  const char* rating;
  std::int32_t read;  // 0: refused
};

TEST(ParseRating, WholeNumbersFromOneToFive) {
  // What counts is the numeric value, so 4.0 and 4e0 are both read as 4. A fraction such as 4.5 is
  // refused rather than rounded, a quoted number is refused although its digits are valid, and 0
  // and 6 test the first values outside the range.
  const RatingCase cases[] = {{"4", 4},   {"4.0", 4},   {"1", 1},  {"5", 5},
                              {"4.5", 0}, {"\"4\"", 0}, {"0", 0},  {"6", 0},
                              {"-3", 0},  {"null", 0},  {"4e0", 4}};
  for (const auto& c : cases) {
    const Json reply = chat_reply(Json::parse(std::string(R"({"rating": )") + c.rating + "}"));
    auto rating = rating_of(reply);
    // Zero can mark a refusal because it is never a valid rating itself.
    if (c.read == 0) {
      ASSERT_FALSE(rating.ok()) << c.rating;
      EXPECT_EQ(rating.error().kind(), image_analysis::ProviderError::Kind::SchemaValidation)
          << c.rating;
    } else {
      ASSERT_TRUE(rating.ok()) << c.rating;
      EXPECT_EQ(rating.value().rating, c.read);
    }
  }
  // The reasons keep their outer spaces, unlike the caption in the next test, which is trimmed.
  auto full = rating_of(
      chat_reply(Json::parse(R"({"rating": 3, "reasons": " ok ", "rubric_version": "2"})")),
      "req-7");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full.value().reasons, " ok ");
  EXPECT_EQ(full.value().rubric_id, "");
  EXPECT_EQ(full.value().rubric_version, "2");
  // The model and request id come from the stamp made in rating_of, and the token count from the
  // usage in the fixture's reply.
  EXPECT_EQ(full.value().model, "vision-1");
  EXPECT_EQ(full.value().provider_request_id, "req-7");
  EXPECT_EQ(full.value().usage.total_tokens, 120);
}

TEST(ParseUnderstanding, CaptionConfidenceAndUsage) {
  // A caption stands in when there is no description. Tags that are not strings are dropped and
  // the rest trimmed, so one bad tag does not fail the reply. The integer 1 is accepted as a
  // confidence of 1.0.
  auto read = understanding_of(chat_reply(Json::parse(
      R"({"caption": " A dog ", "tags": [" a ", 1, "", "b"], "scene": "park", "confidence": 1})")));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().caption, "A dog");
  EXPECT_EQ(read.value().tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read.value().confidence, 1.0);
  EXPECT_EQ(read.value().usage.input_tokens, 100);
  // An unusable confidence is read as 0.0 and does not fail the reply. It is not clamped either:
  // 1.5 becomes 0.0, not 1.0.
  for (const char* confidence : {"1.5", "-0.1", "\"0.5\""}) {
    auto odd = understanding_of(chat_reply(
        Json::parse(std::string(R"({"description": "x", "confidence": )") + confidence + "}")));
    EXPECT_EQ(odd.value().confidence, 0.0) << confidence;
  }
  // A description that is present but blank is an error; the valid caption beside it is not used
  // as a fallback.
  auto blank =
      understanding_of(chat_reply(Json::parse(R"({"description": "  ", "caption": "A dog"})")));
  EXPECT_EQ(blank.error().kind(), image_analysis::ProviderError::Kind::SchemaValidation);

  // Without a usage pointer the token counts stay at zero and the answer is still read.
  auto unpointed = kProfile;
  unpointed.response.usage_json_pointer.reset();
  EXPECT_EQ(
      understanding_of(chat_reply(Json::parse(kAnswer)), unpointed).value().usage.total_tokens, 0);
}

TEST(ParseFlatAnalysis, RequiresOnlyTheRequestedParts) {
  const Json both = Json::parse(R"({"description": "A cat", "rating": 4})");
  // The first braces are the stamp: model, request id and usage. The last pair says which parts
  // are wanted, understanding first and rating second.
  auto full = parse_flat_analysis(both, {"m", "r", {}}, {true, true});
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full.value().understanding->caption, "A cat");
  EXPECT_EQ(full.value().rating->rating, 4);

  auto described = parse_flat_analysis(Json::parse(kAnswer), {"m", "r", {}}, {true, false});
  ASSERT_TRUE(described.ok());
  EXPECT_FALSE(described.value().rating);
  // A part not asked for is not taken even when the model sends it.
  EXPECT_FALSE(parse_flat_analysis(both, {"m", "r", {}}, {true, false}).value().rating);

  // A requested part that is missing fails the whole result, even though the other part was read
  // successfully, and the message names the missing one.
  EXPECT_EQ(
      parse_flat_analysis(Json::parse(kAnswer), {"m", "r", {}}, {true, true}).error().message(),
      "provider response did not contain rating");
  EXPECT_EQ(parse_flat_analysis(Json::parse(R"({"rating": 2})"), {"m", "r", {}}, {true, true})
                .error()
                .message(),
            "provider response did not contain description");
  // The absent description does not matter here because only the rating was asked for, so the
  // error comes from 7 being out of range.
  EXPECT_EQ(parse_flat_analysis(Json::parse(R"({"rating": 7})"), {"m", "r", {}}, {false, true})
                .error()
                .kind(),
            image_analysis::ProviderError::Kind::SchemaValidation);
  // An answer that is valid JSON but not an object is reported as lacking the requested part.
  EXPECT_EQ(
      parse_flat_analysis(Json::parse("[1]"), {"m", "r", {}}, {false, true}).error().message(),
      "provider response did not contain rating");
}

}  // namespace
}  // namespace orvane::cortex::service::providers::openai_chat_compatible
