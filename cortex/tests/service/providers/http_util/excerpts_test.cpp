// Excerpts and the redaction that make provider text fit for error texts and logs.

#include "service/providers/http_util/excerpts.h"

#include <gtest/gtest.h>

namespace orvane::cortex::service::providers::http_util {
namespace {

TEST(Excerpt, CutsAfterTheLimitInCharactersAndMarksTheCut) {
  const std::string seven_hundred(700, 'x');
  EXPECT_EQ(excerpt(seven_hundred, 700), seven_hundred);
  EXPECT_EQ(excerpt(seven_hundred + "y", 700), seven_hundred + "...");
  // Characters, not bytes: three two-byte letters fit a limit of three.
  EXPECT_EQ(excerpt("\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(excerpt("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9...");
}

TEST(Excerpt, CollapsesEveryRunOfUnicodeWhiteSpace) {
  EXPECT_EQ(excerpt("  line one\n\n line\ttwo \xE3\x80\x80 three\r\n", 100),
            "line one line two three");
  EXPECT_EQ(excerpt(" \n\t ", 100), "");
}

TEST(ExcerptJson, WritesCompactJsonInKeyOrder) {
  const Json value = Json::parse(R"({"b": [1, 2], "a": {"z": null, "y": "t e"}})");
  EXPECT_EQ(excerpt_json(value, 1200), R"({"a":{"y":"t e","z":null},"b":[1,2]})");
  EXPECT_EQ(excerpt_json(value, 5), R"({"a":...)");
}

TEST(RedactReasoning, ReplacesReasoningBlocksAndCredentialMembers) {
  const Json reply = Json::parse(R"({
    "api_key": "sk-1",
    "content": [{"type": "thinking", "thinking": "secret plan", "signature": "abc"}, {"type": "text", "text": "hi"}],
    "Access-Token": "t", "Authorization": "Bearer x", "client_secret": "cs", "id_token": "it",
    "max_output_tokens": 10, "reasoning_content": "steps", "thoughts": ["a"], "nested": {"refresh-token": "r"}
  })");
  const Json expected = Json::parse(R"({
    "api_key": "[redacted]",
    "content": [{"type": "thinking", "omitted": "provider reasoning omitted"}, {"type": "text", "text": "hi"}],
    "Access-Token": "[redacted]", "Authorization": "[redacted]", "client_secret": "[redacted]",
    "id_token": "[redacted]", "max_output_tokens": 10, "reasoning_content": "[provider reasoning omitted]",
    "thoughts": "[provider reasoning omitted]", "nested": {"refresh-token": "[redacted]"}
  })");
  EXPECT_EQ(redact_reasoning(reply), expected);
  // Strings are never looked into, and the value itself stays as it was.
  EXPECT_EQ(redact_reasoning(Json("api_key=sk-1")), Json("api_key=sk-1"));
  EXPECT_EQ(reply["api_key"], "sk-1");
}

TEST(RedactReasoning, ReasoningTypesAreMatchedExactly) {
  for (const char* type : {"thinking", "reasoning", "redacted_thinking"}) {
    EXPECT_EQ(redact_reasoning(Json{{"type", type}, {"data", 1}}),
              (Json{{"type", type}, {"omitted", "provider reasoning omitted"}}))
        << type;
  }
  EXPECT_EQ(redact_reasoning(Json{{"type", "Thinking"}, {"data", 1}}),
            (Json{{"type", "Thinking"}, {"data", 1}}));
}

}  // namespace
}  // namespace orvane::cortex::service::providers::http_util
