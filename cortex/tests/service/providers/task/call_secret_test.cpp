// A call's log texts without its credential: every occurrence replaced, text cleaned before it
// is cut and JSON before it is written, so no part of the key is left readable.

#include "service/providers/task/call_secret.h"

#include <gtest/gtest.h>

namespace orvane::cortex::service::providers::task {

using http_util::excerpt_json;
using http_util::Json;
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

}  // namespace
}  // namespace orvane::cortex::service::providers::task
