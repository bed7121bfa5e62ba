// Excerpts and the redaction that make provider text fit for error texts and logs.

#include "service/providers/http_util/excerpts.h"
#include "service/ai_runtime/secret_redaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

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

// A secret anywhere around the cut: taken out whole before the cut, and no run of 8 of its
// characters survives a cut through it; what stands before it is kept.
TEST(CleanExcerpt, NoEightCharactersOfASecretSurviveACutAtAnyOffset) {
  const std::string key = "sk-cut-0123456789abcdefghijklmnopqr";
  const std::vector<std::string> secrets{key};
  for (const std::size_t cut : {std::size_t{220}, std::size_t{700}}) {
    for (std::size_t offset = cut - key.size() - 2; offset <= cut + 2; ++offset) {
      const std::string text = std::string(offset, 'x') + key + " tail \n\n words";
      const std::string shown = clean_excerpt(text, cut, secrets);
      for (std::size_t i = 0; i + 8 <= key.size(); ++i)
        EXPECT_EQ(shown.find(key.substr(i, 8)), std::string::npos)
            << "cut " << cut << " offset " << offset << ": " << shown;
      // The secret went before the cut, so the cut falls in the marker or after it.
      EXPECT_EQ(shown, excerpt(std::string(offset, 'x') + "[REDACTED] tail words", cut)) << offset;
    }
  }
  // Whole secrets go before the white space is collapsed and the text is cut.
  EXPECT_EQ(clean_excerpt("a  " + key + "\n b", 100, secrets), "a [REDACTED] b");
  EXPECT_EQ(clean_excerpt(std::string(30, 'x') + key, 40, secrets),
            std::string(30, 'x') + "[REDACTED]");
  // A text that carries only the start of a secret, cut inside it: 8 bytes or more are masked,
  // fewer are left.
  EXPECT_EQ(clean_excerpt(std::string(30, 'x') + key.substr(0, 20) + "zz", 40, secrets),
            std::string(30, 'x') + "[REDACTED]...");
  EXPECT_EQ(clean_excerpt(std::string(30, 'x') + key.substr(0, 20) + "zz", 38, secrets),
            std::string(30, 'x') + "[REDACTED]...");
  EXPECT_EQ(clean_excerpt(std::string(30, 'x') + key.substr(0, 20) + "zz", 37, secrets),
            std::string(30, 'x') + key.substr(0, 7) + "...");
  // A quote inside a secret is written escaped in JSON text; that spelling goes too.
  const std::vector<std::string> quoted{"pass\"word-123"};
  EXPECT_EQ(clean_excerpt_json(Json{{"echo", "pass\"word-123"}}, 100, quoted),
            R"({"echo":"[REDACTED]"})");
}

TEST(MaskCutSecrets, MasksTheStartOfASecretBeforeEveryCutMarkAndAtTheEnd) {
  const std::vector<std::string_view> secrets{"0123456789abcdef"};
  EXPECT_EQ(ai_runtime::mask_cut_secrets("head 01234567...; then 0123456789", secrets),
            "head [REDACTED]...; then [REDACTED]");
  // Seven bytes say too little to mask; a word that merely resembles a start is left.
  EXPECT_EQ(ai_runtime::mask_cut_secrets("head 0123456...", secrets), "head 0123456...");
  EXPECT_EQ(ai_runtime::mask_cut_secrets("0123456789abcdef whole", secrets),
            "0123456789abcdef whole");
}

// A JSON text may write any character of a secret escaped: "\/" for "/" (as some encoders do
// by default) or "\uXXXX" in either case of hex digits. Every such spelling is the secret, whole
// or cut; a backslash that is itself escaped starts no escape.
TEST(MaskCutSecrets, EverySpellingOfASecretIsTakenOutWholeAndAtACut) {
  const std::string key = "sk-r3/Leak+Key/0123456789";
  const std::vector<std::string_view> secrets{key};
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"message":"Incorrect API key provided: sk-r3\/Leak+Key\/0123456789."})",
       R"({"message":"Incorrect API key provided: [REDACTED]."})"},
      {R"(key sk-r3\u002fLeak\u002BKey\/0123456789 end)", "key [REDACTED] end"},
      {R"(\u0073\u006B-r3/Leak+Key/0123456789)", "[REDACTED]"},
      {"sk-r3/Leak+Key/0123456789", "[REDACTED]"},
      // Cut inside the secret, or inside one of its escapes: the start goes.
      {R"(x sk-r3\/Leak+K...)", "x [REDACTED]..."},
      {R"(x sk-r3\/Leak\u00...)", "x [REDACTED]..."},
      {R"(x sk-r3\/Le)", "x [REDACTED]"},
      // Seven bytes of the secret are left, in any spelling.
      {R"(x sk-r3\/L)", R"(x sk-r3\/L)"},
      // An escaped backslash followed by "/" is not an escaped "/".
      {R"(sk-r3\\/Leak+Key\\/0123456789)", R"(sk-r3\\/Leak+Key\\/0123456789)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai_runtime::mask_cut_secrets(ai_runtime::redact_secrets(c.text, secrets), secrets),
              c.expected)
        << c.text;
  }
  const std::vector<std::string> owned{key};
  EXPECT_EQ(clean_excerpt(R"(echo: sk-r3\/Leak+Key\/0123456789 and more)", 16, owned),
            "echo: [REDACTED]...");
}

// A text of a million cut marks and a million letters costs what its bytes do: no work per mark
// grows with the text before it, and an excerpt reads no more than it shows.
TEST(MaskCutSecrets, CostIsLinearInTheText) {
  const std::vector<std::string_view> secrets{"sk-0123456789abcdef", "sk-0123456789abcdeg"};
  const std::string dots = "\"" + std::string(1'000'000, '.');
  const auto started = std::chrono::steady_clock::now();
  const std::string masked = ai_runtime::mask_cut_secrets(dots, secrets);
  const std::string cut = clean_excerpt(std::string(6'000'000, 'a'), 220,
                                        std::vector<std::string>{"sk-0123456789abcdef"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(cut, std::string(220, 'a') + "...");
  EXPECT_EQ(masked, dots);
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
