// The OAuth token profile: credential parsing, the JWT claims reader, where the account id and
// the expiry come from, when a profile is stale, how a token reply renews it, and the cache key.

#include "service/providers/openai_codex_oauth/token_profile.h"
#include "service/providers/openai_codex_oauth/token_cache.h"
#include "tests/service/providers/openai_codex_oauth/codex_fixture.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvane::cortex::service::providers::openai_codex_oauth::test {
namespace {

// The top of the unsigned seconds range, used below where parsing must still accept a value and
// where adding seconds must saturate rather than wrap.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

const std::string kAccountJwt =
    jwt({{"exp", 2000}, {kAuthClaim, {{"chatgpt_account_id", "ns-acct"}}}});

// Success comes back as "<ok>", which equals no expected message, so a credential accepted by
// mistake fails the caller's comparison instead of reading an error that isn't there. The kind is
// checked here, so callers compare just the text.
std::string upstream_message(const image_analysis::ProviderResult<CodexTokenProfile>& result) {
  if (result.ok()) return "<ok>";
  EXPECT_EQ(result.error().kind(), image_analysis::ProviderError::Kind::Upstream);
  return result.error().message();
}

// The order of the checks shows in the cases: blank text, then text that isn't an object, then
// JSON syntax, then the members. A "tokens" member selects the wrapper even when it is a string,
// so the root access_token "x" beside it is not used as a fallback.
TEST(ParseTokenProfile, RefusalsNameTheProblemWithoutQuotingTheCredential) {
  const struct {
    std::string credential;
    // Syntax errors give a byte position counted from 1 instead of an excerpt. In the "tru}" case
    // the literal breaks at the closing brace, byte 51; the unclosed string is 30 bytes long, so
    // its error sits one past the end, at 31.
    std::string message;
  } cases[] = {
      {" \n\t ", "OpenAI Codex OAuth credential is empty"},
      {"[{\"access_token\": \"a\"}]", "OpenAI Codex OAuth credential must be a JSON token profile"},
      {"sk-secret-bare-token", "OpenAI Codex OAuth credential must be a JSON token profile"},
      {R"({"access_token": "sk-secret-at", "account_id": tru})",
       "OpenAI Codex OAuth credential JSON is invalid: syntax error while parsing value - invalid "
       "literal at byte 51"},
      {R"({"access_token": "sk-secret-at)",
       "OpenAI Codex OAuth credential JSON is invalid: syntax error while parsing value - invalid "
       "string: missing closing quote at byte 31"},
      {R"({"account_id": "a"})", "OpenAI Codex OAuth credential is missing access_token"},
      {R"({"access_token": "", "account_id": "a"})",
       "OpenAI Codex OAuth credential is missing access_token"},
      {R"({"tokens": "sk-secret", "access_token": "x", "account_id": "a"})",
       "OpenAI Codex OAuth credential is missing access_token"},
      {R"({"access_token": "sk-secret-at"})",
       "OpenAI Codex OAuth credential is missing account_id"},
      {R"({"access_token": "sk-secret-at", "account_id": "", "accountId": 7})",
       "OpenAI Codex OAuth credential is missing account_id"},
      {R"({"access_token": "sk-secret\r\nX-Injected: 1", "account_id": "a"})",
       "OpenAI Codex OAuth credential access_token contains control characters"},
      {R"({"access_token": "sk-secret-at", "account_id": "a\nb"})",
       "OpenAI Codex OAuth credential account_id contains control characters"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_token_profile(c.credential);
    EXPECT_EQ(upstream_message(parsed), c.message) << c.credential;
    // This check has force just for rows whose credential contains "sk-secret", so a new row that
    // should prove nothing leaks needs that marker in its secret part.
    EXPECT_EQ(upstream_message(parsed).find("sk-secret"), std::string::npos);
  }
}

TEST(ParseTokenProfile, ReadsTheWrapperOrTheRootAndTakesOnlyNonEmptyStrings) {
  // The surrounding whitespace must be trimmed before parsing. Both levels carry an access token
  // and an account id, so the results show that the wrapper's members win over the root's.
  const auto wrapped = parse_token_profile(
      "\n  {\"tokens\": {\"access_token\": \"at\", \"refresh_token\": \"rt\", \"id_token\": \"\", "
      "\"accountId\": \"camel\", \"expires\": \"+1700\"}, \"access_token\": \"root\", "
      "\"account_id\": \"root\"}  \r\n");
  ASSERT_TRUE(wrapped.ok()) << wrapped.error().message();
  EXPECT_EQ(wrapped.value().access_token, "at");
  EXPECT_EQ(wrapped.value().refresh_token, "rt");
  // An empty string counts as absent, so later lookups can move on to another source instead of
  // stopping at a blank value.
  EXPECT_EQ(wrapped.value().id_token, std::nullopt);
  EXPECT_EQ(wrapped.value().account_id, "camel");
  EXPECT_EQ(wrapped.value().expires_at, 1700u);

  const auto root = parse_token_profile(
      R"({"access_token": "at", "refresh_token": 5, "account_id": "snake", "accountId": "camel"})");
  ASSERT_TRUE(root.ok());
  // A refresh token of the wrong type is dropped, not refused: the profile stays usable, but has
  // nothing to renew itself with.
  EXPECT_EQ(root.value().refresh_token, std::nullopt);
  EXPECT_EQ(root.value().account_id, "snake");
  // "at" has no JWT payload, so there is no exp claim to fall back to and the expiry stays
  // unknown.
  EXPECT_EQ(root.value().expires_at, std::nullopt);
}

// The number's JSON type decides, not just its value: 1e3 is a C++ double, so it is refused
// although it equals 1000. Strings may have one leading plus sign but no spaces, and
// 18446744073709551616, one above the maximum, yields nothing instead of wrapping to 0.
TEST(UnsignedSeconds, TakesWholeNonNegativeNumbersAndDigitStrings) {
  const struct {
    Json value;
    std::optional<std::uint64_t> seconds;
  } cases[] = {
      {0, 0u},
      {1700000000, 1700000000u},
      {Json(kMax), kMax},
      {"+42", 42u},
      {"18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},
      {-1, std::nullopt},
      {1.5, std::nullopt},
      {1e3, std::nullopt},
      {"-42", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" 42", std::nullopt},
      {"4 2", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unsigned_seconds(&c.value), c.seconds) << c.value.dump();
  // A null pointer stands for a missing member and reads like an unusable value, so a lookup
  // result can be passed in without a check of its own.
  EXPECT_EQ(unsigned_seconds(nullptr), std::nullopt);
}

// An unusable value falls through to the next source and does not fail the profile. In the third
// case 1.5 is fractional and "-1" negative, so the expiry becomes 3000 from the access token's
// claim.
TEST(ParseTokenProfile, ExpiryFallsFromExpiresAtToExpiresToTheExpClaim) {
  const std::string access = jwt({{"exp", 3000}});
  const struct {
    Json members;
    std::optional<std::uint64_t> expiry;
  } cases[] = {
      {{{"expires_at", "+100"}, {"expires", 200}}, 100u},
      {{{"expires_at", -5}, {"expires", 200}}, 200u},
      {{{"expires_at", 1.5}, {"expires", "-1"}}, 3000u},
      {{{"expires_at", "1e3"}}, 3000u},
      {Json::object(), 3000u},
  };
  for (const auto& c : cases) {
    Json profile = c.members;
    profile["access_token"] = access;
    profile["account_id"] = "a";
    const auto parsed = token_profile_from_json(profile);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value().expires_at, c.expiry) << c.members.dump();
  }
}

// The header "h" and signature "s" are mere fillers, yet the claims are read: the function decodes
// the payload and does not verify the token. "W10" holds 18 bits for 2 bytes, so its last two bits
// must be zero; "W11" sets one of them and is refused.
TEST(JwtClaims, ReadsOnlyAStrictBase64urlPayloadBetweenTheFirstTwoDots) {
  const std::string payload = base64url_encode(R"({"sub":"x"})");
  const struct {
    std::string token;
    bool has_claims;
  } cases[] = {
      {"h." + payload + ".s", true},
      {"h." + payload + ".", true},
      {"h." + payload + ".s.extra", true},
      {"h." + payload, false},                          // one dot
      {"h." + payload + "=.s", false},                  // padding
      {"h." + base64url_encode("[1,2]") + ".s", true},  // any JSON value
      {"h." + base64url_encode("not json") + ".s", false},
      {"h.eyJ+IjoxfQ.s", false},  // standard alphabet
      {"h.W10.s", true},          // "[]"
      {"h.W11.s", false},         // "[]" with a trailing bit set
      {"h.e.s", false},           // a lone sixth of a byte
      {"h..s", false},            // empty payload is no JSON
  };
  for (const auto& c : cases) EXPECT_EQ(jwt_claims(c.token).has_value(), c.has_claims) << c.token;
  EXPECT_EQ(*jwt_claims("h." + payload + ".s"), (Json{{"sub", "x"}}));
}

TEST(Base64url, RoundTripsEveryLengthAndRefusesNonCanonicalText) {
  std::string bytes;
  // The check runs before the byte is added, so lengths 0 to 39 are covered, including the empty
  // string and each remainder modulo 3. The step of 37 makes the bytes differ and takes them
  // through values above 127.
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(base64url_decode_strict(base64url_encode(bytes)), bytes);
    bytes.push_back(static_cast<char>(i * 37 + 250));
  }
  // The 16 bits split into 62, 63 and 1111 padded with two zeros, which is 60: "-", "_" and "8".
  // The first two are where this alphabet differs from standard base64.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode_strict("-_8"), "\xfb\xff");
  EXPECT_EQ(base64url_decode_strict("-_9"), std::nullopt);  // low bits set
  EXPECT_EQ(base64url_decode_strict("QUJD="), std::nullopt);
}

// An empty, non-string or misplaced claim is skipped and the search goes on, so one bad member
// does not hide a good one further down. Claims that are not an object yield no account.
TEST(AccountIdFromClaims, PrefersTheNamespacedClaimThenTheTopLevelNamesInOrder) {
  const struct {
    Json claims;
    std::optional<std::string> account;
  } cases[] = {
      {{{kAuthClaim, {{"chatgpt_account_id", "ns"}}}, {"account_id", "top"}}, "ns"},
      {{{kAuthClaim, {{"chatgpt_account_id", ""}}}, {"account_id", "top"}}, "top"},
      {{{kAuthClaim, "not an object"}, {"accountId", "camel"}}, "camel"},
      {{{"account_id", 7}, {"accountId", ""}, {"chatgpt_account_id", "chat"}}, "chat"},
      {{{"accountId", "camel"}, {"chatgpt_account_id", "chat"}}, "camel"},
      {{{"sub", "user"}}, std::nullopt},
      {Json::array({"account_id"}), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(account_id_from_claims(jwt(c.claims)), c.account) << c.claims.dump();
}

// An id token without an account claim does not end the search: in the third case it holds just
// "sub", so the access token supplies the account.
TEST(ParseTokenProfile, AccountIdComesFromTheMembersThenTheIdTokenThenTheAccessToken) {
  const std::string id_token = jwt({{"account_id", "from-id"}});
  const std::string access = jwt({{"account_id", "from-access"}});
  const struct {
    Json profile;
    std::string account;
  } cases[] = {
      {{{"access_token", access}, {"id_token", id_token}, {"account_id", "member"}}, "member"},
      {{{"access_token", access}, {"id_token", id_token}}, "from-id"},
      {{{"access_token", access}, {"id_token", jwt({{"sub", "x"}})}}, "from-access"},
      {{{"access_token", access}}, "from-access"},
  };
  for (const auto& c : cases) {
    const auto parsed = token_profile_from_json(c.profile);
    ASSERT_TRUE(parsed.ok()) << c.profile.dump();
    EXPECT_EQ(parsed.value().account_id, c.account);
  }
}

TEST(NeedsRefresh, AnAccessTokenIsStaleFromFiveMinutesBeforeItsExpiry) {
  CodexTokenProfile profile{"at", "acct", "rt", std::nullopt, 10'000};
  // 9699 + 300 is 9999, still before the expiry of 10000; one second later the sum reaches it and
  // the token counts as stale.
  EXPECT_FALSE(needs_refresh(profile, 10'000 - 301));
  EXPECT_TRUE(needs_refresh(profile, 10'000 - 300));  // valid until exactly now + 300
  EXPECT_TRUE(needs_refresh(profile, 20'000));

  profile.expires_at = std::nullopt;
  EXPECT_FALSE(needs_refresh(profile, kMax));  // no expiry at all: never refreshed
  profile.access_token = jwt({{"exp", 1000}});
  EXPECT_TRUE(needs_refresh(profile, 700));  // the claim stands in for a missing expiry
  EXPECT_FALSE(needs_refresh(profile, 699));

  // The stored expiry takes precedence over the token's own claim of 1000, which would make both
  // of the next checks stale. A wrapped sum of kMax - 10 + 300 would be 289 and look fresh;
  // saturated at kMax it equals the expiry.
  profile.expires_at = kMax;
  EXPECT_TRUE(needs_refresh(profile, kMax - 10));  // the sum saturates instead of wrapping
  EXPECT_FALSE(needs_refresh(profile, kMax - 301));
  // Without an access token the profile is stale however far off its expiry is.
  profile.access_token.clear();
  EXPECT_TRUE(needs_refresh(profile, 0));
}

TEST(ParseTokenResponse, RenewsTheProfileAndKeepsWhatTheReplyLeavesOut) {
  // The account in the id token differs from the stored account id, so the cases can tell which of
  // the two a renewal falls back to.
  const CodexTokenProfile previous{"old-at", "old-acct", "old-rt", jwt({{"account_id", "old-id"}}),
                                   5000};
  const std::uint64_t now = 1000;
  const struct {
    Json reply;
    std::optional<std::string> refresh;
    // An absolute expires_at comes first, then expires_in added to now (1000 + 3600 = 4600), then
    // the new access token's exp claim. A negative expires_in is skipped, and kMax saturates. With
    // no source left the expiry is unknown, since the old 5000 belongs to the replaced token.
    std::optional<std::uint64_t> expiry;
    // The reply's own members win, account_id before accountId, then the claims of the new id
    // token or, if the reply has none, of the kept old one. That is why "old-id" appears here and
    // not "old-acct".
    std::string account;
  } cases[] = {
      {{{"access_token", "new-at"}, {"refresh_token", "new-rt"}, {"expires_in", 3600}},
       "new-rt",
       4600u,
       "old-id"},
      {{{"access_token", "new-at"}, {"expires_at", "+9000"}, {"expires_in", 3600}},
       "old-rt",
       9000u,
       "old-id"},
      {{{"access_token", jwt({{"exp", 7000}})}, {"expires_in", -1}}, "old-rt", 7000u, "old-id"},
      {{{"access_token", "new-at"}}, "old-rt", std::nullopt, "old-id"},  // old expiry dropped
      {{{"access_token", "new-at"}, {"expires_in", kMax}}, "old-rt", kMax, "old-id"},
      {{{"access_token", "new-at"}, {"id_token", jwt({{"account_id", "new-id"}})}},
       "old-rt",
       std::nullopt,
       "new-id"},
      {{{"access_token", "new-at"}, {"account_id", "member"}, {"accountId", "camel"}},
       "old-rt",
       std::nullopt,
       "member"},
      {{{"access_token", "new-at"}, {"accountId", "camel"}}, "old-rt", std::nullopt, "camel"},
  };
  for (const auto& c : cases) {
    const auto renewed = parse_token_response(previous, c.reply, now);
    ASSERT_TRUE(renewed.ok()) << c.reply.dump();
    EXPECT_EQ(renewed.value().refresh_token, c.refresh) << c.reply.dump();
    EXPECT_EQ(renewed.value().expires_at, c.expiry) << c.reply.dump();
    EXPECT_EQ(renewed.value().account_id, c.account) << c.reply.dump();
  }

  // With no id token on either side and no claims in "new-at", the previous account id is the last
  // resort.
  const CodexTokenProfile bare{"old-at", "old-acct", std::nullopt, std::nullopt, 5000};
  const auto kept = parse_token_response(bare, Json{{"access_token", "new-at"}}, now);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value().account_id, "old-acct");
  EXPECT_EQ(kept.value().refresh_token, std::nullopt);
  EXPECT_EQ(kept.value().access_token, "new-at");
}

// A blank account id in the reply is an error even though the previous profile has a usable one:
// it does not fall back to "old-acct". The control character check also covers DEL, 0x7f.
TEST(ParseTokenResponse, RefusesAReplyWithoutAccessTokenOrWithABlankAccountId) {
  const CodexTokenProfile previous{"old-at", "old-acct", "old-rt", std::nullopt, 5000};
  const struct {
    Json reply;
    std::string message;
  } cases[] = {
      {{{"refresh_token", "rt"}}, "OpenAI Codex OAuth credential is missing access_token"},
      {{{"access_token", ""}}, "OpenAI Codex OAuth credential is missing access_token"},
      {Json::array(), "OpenAI Codex OAuth credential is missing access_token"},
      {{{"access_token", "at"}, {"account_id", " \t "}},
       "OpenAI Codex OAuth token response did not include an account id"},
      {{{"access_token", "at\x7f"}},
       "OpenAI Codex OAuth credential access_token contains control characters"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upstream_message(parse_token_response(previous, c.reply, 0)), c.message)
        << c.reply.dump();
}

TEST(TokenCacheKey, IsTheDigestOfTheRefreshTokenElseOfTheAccessToken) {
  // SHA-256("abc") in base64url without padding.
  const std::string abc = "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0";
  EXPECT_EQ(token_cache_key({"at", "a", "abc", std::nullopt, std::nullopt}), abc);
  EXPECT_EQ(token_cache_key({"abc", "a", std::nullopt, std::nullopt, std::nullopt}), abc);
  // A different access token, account and expiry leave the key unchanged, so a renewal that keeps
  // its refresh token stays under the same entry.
  EXPECT_EQ(token_cache_key({"other", "b", "abc", std::nullopt, 5}), abc);
  // 32 digest bytes are 256 bits: 42 full characters of 6 bits and one more for the remaining 4.
  EXPECT_EQ(abc.size(), 43u);
}

// Entries a registered credential rebuilds (keyed by their own refresh token) are bounded; a
// profile whose refresh token is no longer the one its key names (rotated or spent) is not
// counted and never evicted.
TEST(TokenCache, KeepsOneEntryPerCredentialUpToItsBoundLeastRecentlyUsedFirstOut) {
  TokenCache cache(2);
  // These profiles have no expiry and their access tokens carry no claims, so they never count as
  // stale and the cache can hand them out without a renewal.
  const auto fresh = [](std::string at, std::optional<std::string> rt) {
    return CodexTokenProfile{std::move(at), "acct", std::move(rt), std::nullopt, std::nullopt};
  };
  // The access token can be empty here because the refresh token, when present, alone determines
  // the key.
  const auto key = [&](const std::string& rt) { return token_cache_key(fresh("", rt)); };
  const auto begin = [&](const std::string& rt, const CodexTokenProfile& parsed) {
    // std::get throws if begin returns another alternative than Fresh, so a call that asks for a
    // renewal fails the test.
    return std::get<TokenCache::Fresh>(cache.begin(key(rt), parsed, 0)).profile.access_token;
  };
  // A spent profile stored under its credential's key: no refresh token left.
  EXPECT_EQ(begin("rt-spent", fresh("s1", std::nullopt)), "s1");
  EXPECT_EQ(begin("rt-a", fresh("a1", "rt-a")), "a1");
  EXPECT_EQ(begin("rt-b", fresh("b1", "rt-b")), "b1");
  // This call also marks "rt-a" as used more recently than "rt-b", which decides the eviction on
  // the next line. The newly parsed "a2" is not stored, as the later lookup of "a1" confirms.
  EXPECT_EQ(begin("rt-a", fresh("a2", "rt-a")), "a1");  // the cached profile wins while fresh
  EXPECT_EQ(begin("rt-c", fresh("c1", "rt-c")), "c1");  // "b" was used least recently
  // "rt-a" and "rt-c" fill the bound of two; the spent entry comes on top. It is the oldest of the
  // three, so counting it would have made it the first to go.
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.cached(key("rt-b")), std::nullopt);
  EXPECT_EQ(cache.cached(key("rt-a"))->access_token, "a1");
  EXPECT_EQ(cache.cached(key("rt-spent"))->access_token, "s1");
}

}  // namespace
}  // namespace orvane::cortex::service::providers::openai_codex_oauth::test
