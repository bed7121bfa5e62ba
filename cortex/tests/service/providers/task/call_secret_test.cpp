// A call's log texts without its credential: every occurrence replaced, text cleaned before it
// is cut and JSON before it is written, so no part of the key is left readable.

#include "service/providers/task/call_secret.h"

#include "service/providers/http_util/reply_fields.h"

#include <gtest/gtest.h>

namespace orvane::cortex::service::providers::task {

using http_util::excerpt_json;
using http_util::Json;
using http_util::kMaxReplyFieldBytes;
using image_analysis::ProviderError;
namespace {

constexpr std::string_view kKey = "sk-call-key-0123";

TEST(CallSecret, TakesTheKeyOutOfTextsBeforeTheyAreCut) {
  const CallSecret secret(kKey);
  const std::string key(kKey);
  EXPECT_EQ(secret.text("a " + key + " b " + key + key), "a [REDACTED] b [REDACTED][REDACTED]");
  EXPECT_EQ(secret.text("sk-call-key-012 is not it"), "sk-call-key-012 is not it");
  // Cut after 12 characters: the marker is cut, never the key.
  EXPECT_EQ(secret.excerpt("xx " + key, 12), "xx [REDACTED...");
  EXPECT_EQ(secret.excerpt("x  \n " + key, 20), "x [REDACTED]");

  for (const std::optional<std::string_view> none : {std::optional<std::string_view>(), {""}}) {
    const CallSecret nothing(none);
    EXPECT_EQ(nothing.text("a " + key), "a " + key);
    EXPECT_EQ(nothing.excerpt("xx " + key, 12), "xx sk-call-k...");
  }
}

TEST(CallSecret, TakesTheKeyOutOfJsonBeforeItIsWritten) {
  // A key with a quote is escaped when written, so only the value itself can be cleaned.
  const std::string key = "k\"ey-0123";
  const CallSecret secret(key);
  const Json value = {{"a", {key + " twice " + key, 1, nullptr}}, {key, {{"n", true}}}};
  EXPECT_EQ(secret.json(value), (Json{{"a", {"[REDACTED] twice [REDACTED]", 1, nullptr}},
                                      {"[REDACTED]", {{"n", true}}}}));
  EXPECT_EQ(secret.json_text(Json::array({key})), R"(["[REDACTED]"])");
}

TEST(CallSecret, AReplyIsCopiedForItsExcerptOnlyWhenItHoldsTheKey) {
  const CallSecret secret(kKey);
  const Json clean = {{"content", "nothing to hide"}};
  const Json* seen = nullptr;
  const auto excerpt_of = [&](const Json& reply) {
    seen = &reply;
    return excerpt_json(reply, 20);
  };
  EXPECT_EQ(secret.reply_excerpt(clean, excerpt_of), R"({"content":"nothing ...)");
  EXPECT_EQ(seen, &clean) << "a reply without the key is not copied";

  const Json echoed = {{"content", {{std::string(kKey), "x " + std::string(kKey)}}}};
  EXPECT_EQ(secret.reply_excerpt(echoed, excerpt_of), R"({"content":{"[REDACT...)");
  EXPECT_NE(seen, &echoed);
}

TEST(CallSecret, EventsCarryNoFieldValueWithTheKey) {
  const std::string key = "line\nkey";  // escaped when written, cleaned before
  const CallSecret secret(key);
  EXPECT_EQ(secret.event("done", {{"id", key}, {"content", "a " + key + "\n"}, {"n", "1"}}),
            "done id=[REDACTED] content=a [REDACTED]\\n n=1");
}

// A provider's text is bounded before it is cleaned, with the cut's mark, so cleaning and
// answering it cost no more than the bound; a key the bound cut is masked as at any cut.
TEST(CallSecret, TextsAreBoundedBeforeTheyAreCleaned) {
  const std::string key(kKey);
  const std::string filler(kMaxReplyFieldBytes - 10, 'a');
  const struct {
    const char* name;
    std::optional<std::string_view> credential;
    std::string text;
    std::string expected;
  } cases[] = {
      {"past the bound", kKey, std::string(kMaxReplyFieldBytes + 1, 'a'),
       std::string(kMaxReplyFieldBytes, 'a') + "..."},
      {"no credential", std::nullopt, std::string(kMaxReplyFieldBytes + 1, 'a'),
       std::string(kMaxReplyFieldBytes, 'a') + "..."},
      {"a key cut by the bound", kKey, filler + key, filler + "[REDACTED]..."},
      {"a run of dots", kKey, std::string(kMaxReplyFieldBytes * 4, '.'),
       std::string(kMaxReplyFieldBytes, '.') + "..."},
      {"at the bound", kKey, filler.substr(0, kMaxReplyFieldBytes - key.size()) + key,
       filler.substr(0, kMaxReplyFieldBytes - key.size()) + "[REDACTED]"},
  };
  for (const auto& c : cases) {
    const CallSecret secret(c.credential);
    EXPECT_EQ(secret.text(c.text), c.expected) << c.name;
  }
  const CallSecret secret(kKey);
  const Json huge_key = {{std::string(kMaxReplyFieldBytes * 2, 'k'), "v"}};
  EXPECT_EQ(secret.json(huge_key), (Json{{std::string(kMaxReplyFieldBytes, 'k') + "...", "v"}}));
}

TEST(CallSecret, EveryTextReadFromAnAnswerIsCleaned) {
  const std::string key(kKey);
  const CallSecret secret(kKey);
  image_analysis::ImageAnalysis analysis;
  analysis.understanding = image_analysis::ImageUnderstanding{};
  analysis.understanding->caption = "a cat holding " + key;
  analysis.understanding->tags = {key, "cat", "x " + key.substr(0, 9)};
  analysis.understanding->scene = key;
  analysis.understanding->model = "m";
  analysis.rating = image_analysis::ImageRating{};
  analysis.rating->rating = 4;
  analysis.rating->rubric_id = key;
  analysis.rating->rubric_version = "v-" + key;
  analysis.rating->reasons = "because " + key;
  const auto cleaned = secret.cleaned(analysis);
  ASSERT_TRUE(cleaned.ok());
  const auto& understanding = *cleaned.value().understanding;
  EXPECT_EQ(understanding.caption, "a cat holding [REDACTED]");
  EXPECT_EQ(understanding.tags, (std::vector<std::string>{"[REDACTED]", "cat", "x [REDACTED]"}));
  EXPECT_EQ(understanding.scene, "[REDACTED]");
  EXPECT_EQ(understanding.model, "m");
  const auto& rating = *cleaned.value().rating;
  EXPECT_EQ(rating.rating, 4);
  EXPECT_EQ(rating.rubric_id, "[REDACTED]");
  EXPECT_EQ(rating.rubric_version, "v-[REDACTED]");
  EXPECT_EQ(rating.reasons, "because [REDACTED]");
}

// Only the kinds that carry a message have one to clean; the others pass unchanged.
TEST(CallSecret, ErrorsOfEveryKindLoseTheKey) {
  const std::string key(kKey);
  const CallSecret secret(kKey);
  const struct {
    ProviderError error;
    std::string message;
  } cases[] = {
      {ProviderError::invalid_response("bad " + key), "bad [REDACTED]"},
      {ProviderError::upstream("HTTP 401: " + key), "HTTP 401: [REDACTED]"},
      {ProviderError::upstream(""), ""},
      {ProviderError::schema_validation(), ""},
      {ProviderError::transient(), ""},
      {ProviderError::unknown_model(), ""},
  };
  for (const auto& c : cases) {
    const ProviderError cleaned = secret.error(c.error);
    EXPECT_EQ(cleaned.kind(), c.error.kind());
    EXPECT_EQ(cleaned.message(), c.message);
    EXPECT_EQ(secret.cleaned(c.error).error().message(), c.message);
  }
}

}  // namespace
}  // namespace orvane::cortex::service::providers::task
