// Reading Messages replies without the network: where the tool input is (and when a text
// block may stand in for it), the loggable content, and the model list's page URLs and cursor.

#include "service/providers/anthropic_messages/model_pages.h"
#include "service/providers/anthropic_messages/reply.h"

#include "tests/service/providers/anthropic_messages/messages_fixture.h"

#include <gtest/gtest.h>

namespace orvane::cortex::service::providers::anthropic_messages {
namespace {

using namespace test;

constexpr std::string_view kTool = "orvane_image_understanding";
const Json kAnswer = Json{{"description", "A cat"}};

Json text_block(std::string text) { return Json{{"text", std::move(text)}, {"type", "text"}}; }

TEST(ToolUseInput, TheNamedToolCallDecidesElseATextBlock) {
  const Json no_input = Json{{"name", kTool}, {"type", "tool_use"}};
  struct Case {
    const char* name;
    Json reply;
    std::optional<Json> input;
  };
  const Case table[] = {
      {"tool call", tool_reply(kTool, kAnswer), kAnswer},
      {"input of any type", tool_reply(kTool, Json::array({1})), Json::array({1})},
      {"text block after the tool call is not needed",
       messages_reply(Json::array({text_block("thinking aloud"), tool_use(kTool, kAnswer)})),
       kAnswer},
      {"fenced text without a tool call",
       messages_reply(
           Json::array({text_block("Here:\n```json\n{\"description\": \"A cat\"}\n```")})),
       kAnswer},
      {"first text block with JSON wins",
       messages_reply(Json::array({text_block("no json"), text_block(R"({"description": "A cat"})"),
                                   text_block(R"({"description": "B"})")})),
       kAnswer},
      {"tool call without input, no fallback",
       messages_reply(Json::array({no_input, text_block(R"({"description": "A cat"})")})),
       std::nullopt},
      {"another tool's call is ignored",
       messages_reply(Json::array({tool_use("other_tool", Json{{"description", "B"}}),
                                   text_block(R"({"description": "A cat"})")})),
       kAnswer},
      {"name that is not a string",
       messages_reply(Json::array({Json{{"input", kAnswer}, {"name", 1}, {"type", "tool_use"}}})),
       std::nullopt},
      {"content that is not an array", Json{{"content", "text"}}, std::nullopt},
      {"no content", Json{{"type", "message"}}, std::nullopt},
      {"reply that is not an object", Json::array({tool_use(kTool, kAnswer)}), std::nullopt},
      {"text blocks without JSON",
       messages_reply(Json::array({text_block("none"), Json{{"type", "text"}}})), std::nullopt},
  };
  for (const auto& c : table) {
    EXPECT_EQ(tool_use_input(c.reply, kTool), c.input) << c.name;
  }
}

TEST(ToolAnswer, AMissingInputNamesTheTool) {
  auto missing = tool_answer(messages_reply(Json::array()), kTool);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), image_analysis::ProviderError::Kind::InvalidResponse);
  EXPECT_EQ(missing.error().message(),
            "provider response did not contain tool_use input named orvane_image_understanding "
            "and no JSON object was found in a text block; expected Anthropic-compatible "
            "structured tool output");
}

TEST(ProviderContent, IsTheRedactedContentElseTheWholeReply) {
  const Json reply = messages_reply(
      Json::array({Json{{"thinking", "secret plan"}, {"type", "thinking"}}, text_block("hi")}));
  EXPECT_EQ(
      provider_content(reply),
      R"([{"omitted":"provider reasoning omitted","type":"thinking"},{"text":"hi","type":"text"}])");
  EXPECT_EQ(provider_content(Json{{"error", "x"}, {"api_key", "k"}}),
            R"({"api_key":"[redacted]","error":"x"})");
  EXPECT_EQ(provider_content(messages_reply(text_block(std::string(2000, 'a')))).size(),
            1200u + 3u);
}

TEST(ModelPageUrl, TheCursorIsPercentEncoded) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "https://h/v1/models?limit=100"},
      {"claude-3-5", "https://h/v1/models?limit=100&after_id=claude-3-5"},
      {"a&b c=d+e#f/g?h%",
       "https://h/v1/models?limit=100&after_id=a%26b%20c%3Dd%2Be%23f%2Fg%3Fh%25"},
      {"\xC3\xA9", "https://h/v1/models?limit=100&after_id=%C3%A9"},
  };
  for (const auto& [cursor, url] : cases)
    EXPECT_EQ(model_page_url("https://h/v1/models", cursor), url);
}

TEST(NextCursor, OnlyATrueHasMoreContinues) {
  const std::vector<image_analysis::DiscoveredModel> none;
  std::vector<image_analysis::DiscoveredModel> gathered(1);
  gathered[0].set_model_id("m-last");
  struct Case {
    Json page;
    bool have_models;
    std::optional<std::string> cursor;
  };
  const Case cases[] = {
      {Json{{"has_more", true}, {"last_id", "m-9"}}, true, "m-9"},
      {Json{{"has_more", true}}, true, "m-last"},
      {Json{{"has_more", true}, {"last_id", 7}}, true, "m-last"},
      {Json{{"has_more", true}}, false, std::nullopt},
      {Json{{"has_more", false}, {"last_id", "m-9"}}, true, std::nullopt},
      {Json{{"has_more", "true"}, {"last_id", "m-9"}}, true, std::nullopt},
      {Json{{"last_id", "m-9"}}, true, std::nullopt},
      {Json::array(), true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_cursor(c.page, c.have_models ? gathered : none), c.cursor) << c.page.dump();
  }
}

}  // namespace
}  // namespace orvane::cortex::service::providers::anthropic_messages
