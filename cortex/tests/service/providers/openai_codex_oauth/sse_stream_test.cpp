// The event stream: blocks cut at the first blank line of either line ending, wherever the
// chunks fall; the 4 MiB bounds; the fields of a block; and how events reduce to the final
// response, or to a failure when the stream ends before a completed response.

#include "service/providers/openai_codex_oauth/sse_stream.h"
#include "tests/service/providers/openai_codex_oauth/codex_fixture.h"

#include <gtest/gtest.h>

namespace orvane::cortex::service::providers::openai_codex_oauth::test {
namespace {

std::vector<std::string> blocks_of(SseSplitter& splitter, std::string_view chunk) {
  EXPECT_FALSE(splitter.append(chunk));
  std::vector<std::string> blocks;
  while (auto block = splitter.next_block()) blocks.emplace_back(*block);
  return blocks;
}

TEST(SseSplitter, EndsEachBlockAtTheFirstBlankLineOfEitherLineEnding) {
  using Blocks = std::vector<std::string>;
  const struct {
    std::string body;
    Blocks blocks;
    std::string tail;
  } cases[] = {
      {"data: a\n\ndata: b\n\n", {"data: a\n", "data: b\n"}, ""},
      {"data: a\r\n\r\ndata: b\r\n\r\n", {"data: a\r\n", "data: b\r\n"}, ""},
      // The earlier LF LF ends the first block although a CR LF CR LF follows.
      {"data: a\n\ndata: b\r\n\r\n", {"data: a\n", "data: b\r\n"}, ""},
      {"data: a\r\n\ndata: b\n\r\n", {"data: a\r\n", "data: b\n"}, ""},
      {"event: x\ndata: a\ndata: b\n\ndata: c", {"event: x\ndata: a\ndata: b\n"}, "data: c"},
      {"\n\ndata: a\n\n", {"", "", "data: a\n"}, ""},
      {"data: a\r\rdata: b\n", {}, "data: a\r\rdata: b\n"},  // a lone CR ends no line
  };
  for (const auto& c : cases) {
    SseSplitter whole;
    EXPECT_EQ(blocks_of(whole, c.body), c.blocks) << c.body;
    EXPECT_EQ(whole.tail(), c.tail);
    // Byte by byte, the blocks and the rest are the same.
    SseSplitter split;
    Blocks pieces;
    for (const char byte : c.body) {
      for (auto& block : blocks_of(split, std::string_view(&byte, 1))) pieces.push_back(block);
    }
    EXPECT_EQ(pieces, c.blocks) << c.body;
    EXPECT_EQ(split.tail(), c.tail);
  }
}

TEST(SseSplitter, HoldsAtMost4MiBOfAnUnfinishedEvent) {
  const std::string exceeded = "Codex SSE event exceeded 4194304 bytes";
  SseSplitter at_bound;
  EXPECT_FALSE(at_bound.append(std::string(kMaxStreamBytes - 1, 'x')));
  EXPECT_FALSE(at_bound.append("y"));  // exactly 4194304 pending
  const auto one_more = at_bound.append("z");
  ASSERT_TRUE(one_more);
  EXPECT_EQ(one_more->kind(), image_analysis::ProviderError::Kind::Upstream);
  EXPECT_EQ(one_more->message(), exceeded);

  SseSplitter single_chunk;
  EXPECT_EQ(single_chunk.append(std::string(kMaxStreamBytes + 1, '\n'))->message(), exceeded);
  EXPECT_FALSE(single_chunk.append(std::string(kMaxStreamBytes, '\n')));

  // Bytes of finished blocks no longer count.
  SseSplitter drained;
  EXPECT_FALSE(drained.append(std::string(kMaxStreamBytes - 2, 'x') + "\n\n"));
  while (drained.next_block()) {
  }
  EXPECT_FALSE(drained.append(std::string(kMaxStreamBytes, 'x')));
}

TEST(ParseSseBlock, ReadsTheEventNameAndJoinsTheDataLines) {
  const struct {
    std::string block;
    std::optional<std::string> event;
    std::optional<std::string> data;
  } cases[] = {
      {"event: first\nevent:  second \ndata: a\n", "second", "a"},
      {"data:\n", std::nullopt, ""},
      {"data:tight\r\ndata:  two spaces\r\n", std::nullopt, "tight\n two spaces"},
      {"id: 7\nretry: 10\n: comment\n\ndata: x", std::nullopt, "x"},
      {"event: only\n", "only", std::nullopt},
      {"even: short\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto event = parse_sse_block(c.block);
    ASSERT_TRUE(event.ok()) << c.block;
    EXPECT_EQ(event.value().event, c.event) << c.block;
    EXPECT_EQ(event.value().data, c.data) << c.block;
  }
  const auto invalid = parse_sse_block("data: ok\ndata: \xC3\x28\n");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().kind(), image_analysis::ProviderError::Kind::InvalidResponse);
  EXPECT_EQ(invalid.error().message(),
            "Codex SSE block was not valid UTF-8: invalid byte at offset 15");
}

// The whole stream through the reader, cut into the given chunks.
image_analysis::ProviderResult<Json> read_stream(const std::vector<std::string>& chunks) {
  CodexStreamReader reader;
  for (const auto& chunk : chunks) {
    if (auto end = reader.push(chunk)) return std::move(*end);
  }
  return reader.finish();
}

std::string stream_error(const std::vector<std::string>& chunks) {
  const auto result = read_stream(chunks);
  return result.ok() ? "<ok> " + result.value().dump() : result.error().message();
}

TEST(CodexStreamReader, ACompletingEventEndsTheStreamWithTheStreamedText) {
  const Json done_response = {{"id", "resp_1"}, {"status", "completed"}};
  const struct {
    std::vector<std::string> chunks;
    Json final_response;
  } cases[] = {
      // Deltas become the output text of a completed response that has none.
      {{delta("{\"desc"), delta("ription\": 1}") + completed({{"id", "r"}})},
       {{"id", "r"}, {"output_text", "{\"description\": 1}"}}},
      // A completed text wins over the deltas; an empty one falls back to them.
      {{delta("partial"), sse({{"type", "response.output_text.done"}, {"text", "whole"}}),
        completed({{"id", "r"}})},
       {{"id", "r"}, {"output_text", "whole"}}},
      {{delta("deltas"), sse({{"type", "response.output_text.done"}, {"text", ""}}),
        completed({{"id", "r"}})},
       {{"id", "r"}, {"output_text", "deltas"}}},
      // Text the response already carries is kept.
      {{delta("ignored"),
        completed(Json::parse(R"({"output": [{"content": [{"text": "own"}]}]})"))},
       Json::parse(R"({"output": [{"content": [{"text": "own"}]}]})")},
      // Any event whose response has the status "completed" ends the stream.
      {{sse({{"type", "response.in_progress"}, {"response", done_response}})}, done_response},
      // The event name wins over the "type" member.
      {{sse({{"type", "response.in_progress"}, {"response", {{"id", "r"}}}}, "response.completed")},
       {{"id", "r"}}},
      // An error event followed by a completed response succeeds; "[DONE]" ends nothing.
      {{sse({{"type", "error"}, {"message", "overloaded"}}), "data: [DONE]\n\n",
        completed({{"id", "r"}})},
       {{"id", "r"}}},
      // A null response becomes an object holding the text.
      {{delta("t"), completed(nullptr)}, {{"output_text", "t"}}},
      // The completing event may be the unterminated rest of the body.
      {{delta("t"), "data: {\"type\":\"response.completed\",\"response\":{}}"},
       {{"output_text", "t"}}},
  };
  for (const auto& c : cases) {
    const auto result = read_stream(c.chunks);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result.value(), c.final_response);
  }
}

TEST(CodexStreamReader, AStreamEndingBeforeACompletedResponseFails) {
  const std::string ended = "Codex SSE stream ended without a completed response.";
  const struct {
    std::vector<std::string> chunks;
    std::string message;
  } cases[] = {
      {{}, ended},
      {{delta("text"), "data: [DONE]\n\n"}, ended},
      {{sse({{"type", "response.output_text.done"}, {"text", "whole"}})}, ended},
      {{delta("t"), sse({{"type", "response.in_progress"}, {"response", {{"status", "queued"}}}})},
       ended},
      {{sse({{"type", "response.completed"}})}, ended},  // no response member
      {{sse({{"type", "error"}, {"error", {{"message", "rate limited"}, {"reasoning", "x"}}}}),
        sse({{"error", "second"}})},
       ended + " Last error: {\"error\":\"second\"}"},
      {{sse({{"type", "error"}, {"error", {{"message", "rate limited"}, {"reasoning", "x"}}}})},
       ended + " Last error: {\"error\":{\"message\":\"rate limited\",\"reasoning\":\"[provider "
               "reasoning omitted]\"},\"type\":\"error\"}"},
  };
  for (const auto& c : cases) {
    const auto result = read_stream(c.chunks);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), image_analysis::ProviderError::Kind::InvalidResponse);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(CodexStreamReader, BoundsTheTextsAndRefusesEventsThatAreNotJson) {
  const std::string four_mib(kMaxStreamBytes / 2, 'a');
  EXPECT_EQ(stream_error({delta(four_mib), delta(four_mib), delta("b")}),
            "Codex SSE output text exceeded 4194304 bytes");
  EXPECT_EQ(stream_error({delta(four_mib), delta(four_mib), completed({{"id", "r"}})}),
            "<ok> {\"id\":\"r\",\"output_text\":\"" + four_mib + four_mib + "\"}");
  const std::string over(kMaxStreamBytes - 100, 'c');
  EXPECT_EQ(stream_error({sse({{"type", "response.output_text.done"}, {"text", over + over}})}),
            "Codex SSE event exceeded 4194304 bytes");
  EXPECT_EQ(stream_error({"data: {\"type\": \"x\", oops}\n\n"}),
            "Codex SSE event was not valid JSON: syntax error while parsing object key - invalid "
            "literal at byte 15; event excerpt: {\"type\": \"x\", oops}");
  CodexStreamState state;
  const SseEvent long_text{"response.output_text.done",
                           Json{{"text", std::string(kMaxStreamBytes + 1, 't')}}.dump()};
  const auto refused = parse_sse_event(state, long_text);
  ASSERT_TRUE(refused && !refused->ok());
  EXPECT_EQ(refused->error().message(), "Codex SSE completed text exceeded 4194304 bytes");
  EXPECT_EQ(stream_error({"data: \xFF\n\n"}),
            "Codex SSE block was not valid UTF-8: invalid byte at offset 6");
}

}  // namespace
}  // namespace orvane::cortex::service::providers::openai_codex_oauth::test
