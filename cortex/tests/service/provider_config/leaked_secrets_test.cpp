// The leaked-secret scan: which values and keys look like secret material, anywhere in a
// document, and the order in which the first finding is chosen.

#include "service/provider_config/leaked_secrets.h"

#include "tests/service/provider_config/profile_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::cortex::service::provider_config {
namespace {

// Checks the scan that refuses profiles containing secret material, first through its two
// predicates, one for string values and one for key names, and then on whole documents. The
// document cases show that the scan reaches unknown sections, nested arrays and lists of profiles,
// and that it returns only the first finding. A finding about a value uses this fixed text, which
// does not repeat the value, while one about a key names the key.
const std::string kValueFinding = "config contains a string value that looks like a leaked API key or bearer token";

// The key appears as the document spells it, so "apiKey" keeps its capital although keys are
// matched without regard to case.
std::string key_finding(const std::string& key) {
  return "field " + key + " looks like embedded secret material; use auth.credential_slot instead";
}

TEST(LeakedSecretValues, ShapesOfKeysAndTokens) {
  // Three shapes are flagged, all with case-sensitive prefixes. "sk-" needs at least 16 more
  // letters, digits, '-' or '_'. "Bearer " needs at least two more characters, and two spaces in a
  // row do not make up the length. "AKIA" needs exactly 16 more letters or digits, so both 19 and
  // 21 bytes pass unflagged.
  const struct {
    std::string value;
    bool flagged;
  } cases[] = {
      {"sk-" + std::string(15, 'a'), false},           // 18 bytes
      {"sk-" + std::string(16, 'a'), true},            // 19 bytes
      {"sk-proj_Ab-12" + std::string(10, 'Z'), true},  // letters, digits, '-' and '_' after the prefix
      {"sk-" + std::string(15, 'a') + ".", false},     // a dot is not a key character
      {"sk-" + std::string(20, 'a') + " ", false},
      {"SK-" + std::string(20, 'a'), false},
      {"Bearer x", false},  // 8 bytes
      {"Bearer xy", true},  // 9 bytes
      {"bearer xyz", false},
      {"Bearer  ", false},
      {"AKIA" + std::string(16, '7'), true},
      {"AKIA" + std::string(15, 'a') + "B", true},
      {"AKIA" + std::string(15, 'a'), false},  // 19 bytes
      {"AKIA" + std::string(17, 'a'), false},  // 21 bytes
      {"AKIA" + std::string(15, 'a') + "-", false},
      {"akia" + std::string(16, 'A'), false},
      {"https://api.acme.test/v1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_secret_value(c.value), c.flagged) << c.value;
}

TEST(LeakedSecretKeys, NamesAndSuffixesIgnoringCase) {
  // Some names match whole and others by suffix: "tokens" is flagged alone, while "signing_key"
  // and "openrouter_key" both end in "_key".
  for (const char* key : {"token", "apiKey", "SECRET", "passwd", "tokens", "Bearer", "api_key", "secrets", "password",
                          "api_token", "private_key", "signing_key", "bearer_token", "access_token", "refresh_token",
                          "client_secret", "openrouter_key", "_token", "X_Secret", "my_apikey", "db_password"}) {
    EXPECT_TRUE(is_secret_like_key(key)) << key;
  }
  // max_output_tokens and credential_slot are real profile keys, so flagging them would refuse
  // ordinary profiles. "monkey" lacks the underscore of the suffix, and "token_count" has its
  // telling word at the wrong end.
  for (const char* key : {"max_output_tokens", "key", "tok", "keys", "apikeys", "credential_slot", "token_count",
                          "monkey", "secret_santa", "_keys", "passwords", ""}) {
    EXPECT_FALSE(is_secret_like_key(key)) << key;
  }
}

struct ScanCase {
  const char* name;
  Json document;
  std::string finding;  // empty: nothing found
};

class ScanDocuments : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanDocuments, FirstFinding) {
  // The second argument says where the document came from; it reappears in the displayed message
  // after "provider config".
  const auto error = scan_for_leaked_secrets(GetParam().document, "builtin:acme");
  if (GetParam().finding.empty()) {
    // The streamed display() is evaluated only if the expectation fails, which is exactly when
    // there is an error to dereference.
    EXPECT_FALSE(error) << error->display();
    return;
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ProviderConfigError::Kind::Invalid);
  EXPECT_EQ(error->display(), "provider config builtin:acme: " + GetParam().finding);
}

// The scan goes depth first with keys in byte order, whatever order they are written in: a_secret
// is found before b_token. A key is judged before its own value, so a_key is reported and not the
// bearer text under it, but everything under "a" comes before the later "b_key". A suspicious key
// is reported even when its value is null or a number.
INSTANTIATE_TEST_SUITE_P(
    Documents, ScanDocuments,
    ::testing::Values(
        ScanCase{"clean_profile", testing::minimal_profile(), ""},
        ScanCase{"key_in_headers", testing::changed_profile([](Json& p) { p["attribution_headers"] = {{"apiKey", "x"}}; }),
                 key_finding("apiKey")},
        ScanCase{"key_in_unknown_section",
                 testing::changed_profile([](Json& p) { p["extra"] = Json::array({{{"nested", {{"Access_Token", 1}}}}}); }),
                 key_finding("Access_Token")},
        ScanCase{"key_flagged_whatever_its_value",
                 testing::changed_profile([](Json& p) { p["password"] = nullptr; }), key_finding("password")},
        ScanCase{"value_anywhere",
                 testing::changed_profile([](Json& p) { p["notes"] = Json::array({1, true, "Bearer abc"}); }),
                 kValueFinding},
        ScanCase{"value_in_known_field",
                 testing::changed_profile([](Json& p) { p["display_name"] = "sk-" + std::string(30, 'x'); }),
                 kValueFinding},
        ScanCase{"keys_in_byte_order", Json{{"b_token", 1}, {"a_secret", 2}}, key_finding("a_secret")},
        ScanCase{"key_before_its_own_value", Json{{"zz", {{"a_key", "Bearer xyz"}}}}, key_finding("a_key")},
        ScanCase{"earlier_value_before_later_key", Json{{"a", "Bearer xyz"}, {"b_key", 1}}, kValueFinding},
        ScanCase{"array_of_profiles", Json::array({testing::minimal_profile(), {{"token", "t"}}}),
                 key_finding("token")},
        ScanCase{"numbers_never", Json{{"n", 12345678901234567890ull}, {"f", 1.5}, {"b", false}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::cortex::service::provider_config
