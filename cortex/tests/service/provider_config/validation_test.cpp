// Validation of a typed profile: each case breaks the minimal profile in one place and
// asserts the whole display text of the error.

#include "service/provider_config/validation.h"

#include "service/provider_config/config_reader.h"
#include "tests/service/provider_config/profile_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::cortex::service::provider_config {
namespace {

using testing::changed_profile;
using testing::minimal_profile;
using testing::profile_with_model;

const std::string kOrigin = "/profiles/acme.json";

ValidationResult validate(const Json& document) {
  const auto config = read_provider_config(document);
  if (!config) ADD_FAILURE() << "typed read failed: " << config.error();
  return config ? validate_provider_config(*config, kOrigin) : std::nullopt;
}

Json set(const char* key, Json value) {
  return changed_profile([&](Json& p) { p[key] = value; });
}

Json set_in(const char* section, const char* key, Json value) {
  return changed_profile([&](Json& p) { p[section][key] = value; });
}

Json with_model(const char* key, Json value) {
  return profile_with_model([&](Json& m) { m[key] = value; });
}

TEST(ValidateProviderConfig, TheMinimalProfilePasses) { EXPECT_FALSE(validate(minimal_profile())); }

struct Accepted {
  const char* name;
  Json document;
};

class ValidationAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(ValidationAccepts, Profile) {
  const auto error = validate(GetParam().document);
  EXPECT_FALSE(error) << error->display();
}

INSTANTIATE_TEST_SUITE_P(
    Edges, ValidationAccepts,
    ::testing::Values(Accepted{"http_127_0_0_1", set("base_url", "http://127.0.0.1:15721/v1")},
                      Accepted{"http_127_other", set("base_url", "http://127.200.3.4/")},
                      Accepted{"http_127_short_form", set("base_url", "http://127.1:80/")},
                      Accepted{"http_localhost", set("base_url", "http://localhost:8080")},
                      Accepted{"http_localhost_upper", set("base_url", "http://LocalHost/")},
                      Accepted{"http_ipv6_loopback", set("base_url", "http://[::1]:9000/api")},
                      Accepted{"http_ipv6_loopback_long", set("base_url", "http://[0:0::0:1]/")},
                      Accepted{"https_any_host", set("base_url", "https://192.168.1.5/v1")},
                      Accepted{"display_name_empty", set("display_name", "")},
                      Accepted{"provider_id_leading_blank", set("provider_id", " acme")},
                      Accepted{"unlisted_driver_word", set("driver", "generic_json_http")},
                      Accepted{"auth_none_with_slot",
                               set("auth", {{"type", "none"}, {"credential_slot", "local_route"}})},
                      Accepted{"pointer_empty", set_in("response", "content_json_pointer", "")},
                      Accepted{"pointer_root", set_in("response", "content_json_pointer", "/")},
                      Accepted{"pointer_escapes",
                               set_in("response", "usage_json_pointer", "/a~0b~1c")},
                      Accepted{"request_id_header",
                               set_in("response", "provider_request_id_header", "x-request-id")},
                      Accepted{"header_values_free",
                               set("attribution_headers", {{"X-Title", "Any value\tat all"}})},
                      Accepted{"temperature_two", set_in("defaults", "temperature", 2.0)},
                      Accepted{"temperature_zero", set_in("defaults", "temperature", 0)},
                      Accepted{"timeout_high_edge", set_in("limits", "timeout_ms", 300000)},
                      Accepted{"timeout_low_edge", set_in("limits", "timeout_ms", 1000)},
                      Accepted{"tokens_edge", set_in("limits", "max_output_tokens", 8192)},
                      Accepted{"image_edge", set_in("limits", "max_image_bytes", 16777216)},
                      Accepted{"model_full", profile_with_model([](Json& m) {
                                 m.update({{"recommended_rendition", "thumbnail"},
                                           {"data_collection", "allow"},
                                           {"cost_per_million_input_usd", 0},
                                           {"max_image_bytes", 1}});
                               })},
                      Accepted{"model_over_profile_limit", with_model("max_image_bytes", 16777216)},
                      Accepted{"mode_none", set_in("structured_output", "mode", "none")}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refused {
  const char* name;
  Json document;
  std::string message;
};

class ValidationRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(ValidationRefuses, WithTheExactText) {
  const auto error = validate(GetParam().document);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ProviderConfigError::Kind::Invalid);
  EXPECT_EQ(error->display(), "provider config " + kOrigin + ": " + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ValidationRefuses,
    ::testing::Values(
        Refused{"schema_version", set("schema_version", 2),
                "schema_version 2 does not match known version 1"},
        Refused{"provider_id_blank", set("provider_id", " \t"), "provider_id must not be empty"},
        Refused{"driver_unknown", set("driver", "OpenAI_Chat_Compatible"),
                "unknown driver OpenAI_Chat_Compatible; known: [\"openrouter_chat\", "
                "\"volcengine_ark_responses\", "
                "\"volcengine_ark_chat\", \"openai_responses\", \"openai_codex_oauth\", "
                "\"openai_chat_compatible\", "
                "\"anthropic_messages\", \"gemini_generate_content\", \"generic_json_http\"]"},
        Refused{"base_url_relative", set("base_url", "api.acme.test/v1"),
                "base_url api.acme.test/v1 is not a valid URL: relative URL without a base"},
        Refused{"base_url_empty_host", set("base_url", "https://"),
                "base_url https:// is not a valid URL: empty host"},
        Refused{"base_url_port", set("base_url", "https://a.test:70000/"),
                "base_url https://a.test:70000/ is not a valid URL: invalid port number"},
        Refused{"base_url_user", set("base_url", "https://user@a.test/"),
                "base_url https://user@a.test/ must not contain userinfo"},
        Refused{"base_url_password", set("base_url", "https://:pw@a.test/"),
                "base_url https://:pw@a.test/ must not contain userinfo"},
        Refused{"base_url_bare_query", set("base_url", "https://a.test/v1?"),
                "base_url https://a.test/v1? must not contain query or fragment"},
        Refused{"base_url_bare_fragment", set("base_url", "https://a.test/#"),
                "base_url https://a.test/# must not contain query or fragment"},
        Refused{
            "http_private_address", set("base_url", "http://192.168.1.5/v1"),
            "base_url http://192.168.1.5/v1 must be https:// (http:// only allowed for loopback)"},
        Refused{"http_localhost_dot", set("base_url", "http://localhost./"),
                "base_url http://localhost./ must be https:// (http:// only allowed for loopback)"},
        Refused{
            "http_remote_name", set("base_url", "http://api.acme.test/"),
            "base_url http://api.acme.test/ must be https:// (http:// only allowed for loopback)"},
        Refused{"http_ipv6_other", set("base_url", "http://[::2]/"),
                "base_url http://[::2]/ must be https:// (http:// only allowed for loopback)"},
        Refused{"ftp", set("base_url", "ftp://files.acme.test/"),
                "base_url ftp://files.acme.test/ has unsupported scheme ftp; use https://"},
        Refused{"scheme_lowered", set("base_url", "WSS://acme.test/"),
                "base_url WSS://acme.test/ has unsupported scheme wss; use https://"},
        Refused{"endpoint_empty", set("endpoint", ""),
                "endpoint  must be a relative URL path starting with one '/'"},
        Refused{"endpoint_no_slash", set("endpoint", "chat"),
                "endpoint chat must be a relative URL path starting with one '/'"},
        Refused{"endpoint_two_slashes", set("endpoint", "//evil.test/x"),
                "endpoint //evil.test/x must be a relative URL path starting with one '/'"},
        Refused{"endpoint_query", set("endpoint", "/chat?x=1"),
                "endpoint /chat?x=1 must not contain query or fragment"},
        Refused{"endpoint_fragment", set("endpoint", "/chat#x"),
                "endpoint /chat#x must not contain query or fragment"},
        Refused{"endpoint_line_feed", set("endpoint", "/chat\nX: y"),
                "endpoint /chat\nX: y must not contain line breaks"},
        Refused{"endpoint_carriage_return", set("endpoint", "/chat\r"),
                "endpoint /chat\r must not contain line breaks"},
        Refused{"models_endpoint", set("models_endpoint", "models"),
                "models_endpoint models must be a relative URL path starting with one '/'"},
        Refused{"models_data_pointer", set("models_response", {{"data_json_pointer", "data"}}),
                "models_response.data_json_pointer data must start with '/' or be empty"},
        Refused{"models_id_pointer", set("models_response", {{"id_json_pointer", "/a~"}}),
                "models_response.id_json_pointer /a~: dangling '~' at end"},
        Refused{
            "models_name_pointer", set("models_response", {{"display_name_json_pointer", "/a~2b"}}),
            "models_response.display_name_json_pointer /a~2b: invalid escape ~2 (use ~0 or ~1)"},
        Refused{
            "models_pointers_in_order",
            set("models_response", {{"id_json_pointer", "x"}, {"display_name_json_pointer", "y"}}),
            "models_response.id_json_pointer x must start with '/' or be empty"},
        Refused{"auth_type_case",
                set("auth", {{"type", "Bearer"}, {"credential_slot", "acme_key"}}),
                "unknown auth.type Bearer; known: [\"bearer\", \"api_key_header\", \"none\"]"},
        Refused{"slot_upper", set("auth", {{"type", "bearer"}, {"credential_slot", "Acme_key"}}),
                "credential_slot Acme_key must be non-empty and match [a-z0-9_]+"},
        Refused{"slot_hyphen_with_none",
                set("auth", {{"type", "none"}, {"credential_slot", "local-route"}}),
                "credential_slot local-route must be non-empty and match [a-z0-9_]+"},
        Refused{"slot_empty", set("auth", {{"type", "api_key_header"}, {"credential_slot", ""}}),
                "credential_slot  must be non-empty and match [a-z0-9_]+"},
        Refused{"header_empty", set("attribution_headers", {{"", "x"}}),
                "attribution header name must not be empty"},
        Refused{"header_content_type", set("attribution_headers", {{"CONTENT-type", "x"}}),
                "attribution header CONTENT-type is reserved (driver/transport-owned)"},
        Refused{"header_authorization", set("attribution_headers", {{"Authorization", "x"}}),
                "attribution header Authorization is reserved (driver/transport-owned)"},
        Refused{"header_underscore", set("attribution_headers", {{"X_Title", "x"}}),
                "attribution header X_Title contains characters outside [A-Za-z0-9-]"},
        Refused{"header_colon", set("attribution_headers", {{"X-A: b", "x"}}),
                "attribution header X-A: b contains characters outside [A-Za-z0-9-]"},
        Refused{"mode_unknown", set_in("structured_output", "mode", "json"),
                "unknown structured_output.mode json; known: [\"response_format_json_schema\", "
                "\"responses_json_schema\", \"tool\", \"none\"]"},
        Refused{"content_pointer", set_in("response", "content_json_pointer", "a/b"),
                "content_json_pointer a/b must start with '/' or be empty"},
        Refused{"usage_pointer", set_in("response", "usage_json_pointer", "/u~"),
                "usage_json_pointer /u~: dangling '~' at end"},
        Refused{"request_id_pointer",
                set_in("response", "provider_request_id_json_pointer", "/~x~"),
                "provider_request_id_json_pointer /~x~: invalid escape ~x (use ~0 or ~1)"},
        Refused{"pointer_escape_multibyte", set_in("response", "usage_json_pointer", "/~\xC3\xA9"),
                "usage_json_pointer /~\xC3\xA9: invalid escape ~\xC3\xA9 (use ~0 or ~1)"},
        Refused{"request_id_header_empty", set_in("response", "provider_request_id_header", ""),
                "attribution header name must not be empty"},
        Refused{"request_id_header_reserved",
                set_in("response", "provider_request_id_header", "Host"),
                "attribution header Host is reserved (driver/transport-owned)"},
        Refused{"default_model_blank", set_in("defaults", "model", "  "),
                "defaults.model must not be empty"},
        Refused{"stream", set_in("defaults", "stream", true),
                "defaults.stream=true is not supported in Phase 5; set stream:false"},
        Refused{"temperature_high", set_in("defaults", "temperature", 2.5),
                "defaults.temperature 2.5 out of range [0.0, 2.0]"},
        Refused{"temperature_just_above", set_in("defaults", "temperature", 2.0000001),
                "defaults.temperature 2.0000001 out of range [0.0, 2.0]"},
        Refused{"temperature_whole", set_in("defaults", "temperature", 3),
                "defaults.temperature 3 out of range [0.0, 2.0]"},
        Refused{"temperature_negative", set_in("defaults", "temperature", -0.5),
                "defaults.temperature -0.5 out of range [0.0, 2.0]"},
        Refused{"timeout_low", set_in("limits", "timeout_ms", 999),
                "limits.timeout_ms 999 out of range [1000, 300000]"},
        Refused{"timeout_zero", set_in("limits", "timeout_ms", 0),
                "limits.timeout_ms 0 out of range [1000, 300000]"},
        Refused{"image_zero", set_in("limits", "max_image_bytes", 0),
                "limits.max_image_bytes 0 out of range [1, 16777216]"},
        Refused{"image_high", set_in("limits", "max_image_bytes", 16777217),
                "limits.max_image_bytes 16777217 out of range [1, 16777216]"},
        Refused{"tokens_high", set_in("limits", "max_output_tokens", 8193),
                "limits.max_output_tokens 8193 out of range [1, 8192]"},
        Refused{"defaults_before_limits", changed_profile([](Json& p) {
                  p["limits"]["timeout_ms"] = 0;
                  p["defaults"]["stream"] = true;
                }),
                "defaults.stream=true is not supported in Phase 5; set stream:false"},
        Refused{"model_slug_blank_first", profile_with_model([](Json& m) {
                  m["slug"] = " ";
                  m["display_name"] = "";
                }),
                "model slug must not be empty"},
        Refused{"model_display_name", with_model("display_name", "\t"),
                "model display_name must not be empty"},
        Refused{"model_rendition", with_model("recommended_rendition", "Preview"),
                "model acme-vision recommended_rendition Preview; known: [\"thumbnail\", "
                "\"preview\", \"image\"]"},
        Refused{"model_data_collection", with_model("data_collection", "maybe"),
                "model acme-vision data_collection maybe; known: [\"allow\", \"deny\"]"},
        Refused{"model_input_cost", with_model("cost_per_million_input_usd", -0.01),
                "model acme-vision cost_per_million_input_usd invalid"},
        Refused{"model_output_cost", with_model("cost_per_million_output_usd", -1),
                "model acme-vision cost_per_million_output_usd invalid"},
        Refused{"model_image_zero", with_model("max_image_bytes", 0),
                "model acme-vision max_image_bytes 0 out of range [1, 16777216]"},
        Refused{"model_image_high", with_model("max_image_bytes", 16777217),
                "model acme-vision max_image_bytes 16777217 out of range [1, 16777216]"},
        Refused{"models_checked_one_after_another", changed_profile([](Json& p) {
                  p["models"] =
                      Json::array({{{"slug", "a"}, {"display_name", "A"}, {"data_collection", "x"}},
                                   {{"slug", ""}, {"display_name", "B"}}});
                }),
                "model a data_collection x; known: [\"allow\", \"deny\"]"}),
    [](const auto& info) { return std::string(info.param.name); });

// A base_url that the URL parser and a plain reading (scheme before "://", host after the last
// "@" of the authority) split differently is refused after the other base_url checks; forms
// that only spell the same host and port differently pass.
struct BaseUrlReading {
  const char* name;
  std::string base_url;
  std::string difference;  // empty: accepted
};

class BaseUrlReadings : public ::testing::TestWithParam<BaseUrlReading> {};

TEST_P(BaseUrlReadings, AgreeOrAreRefusedNamingTheDifference) {
  const auto& [name, base_url, difference] = GetParam();
  const auto error = validate(set("base_url", base_url));
  if (difference.empty()) {
    EXPECT_FALSE(error) << error->display();
    return;
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->display(),
            "provider config " + kOrigin + ": base_url " + base_url + " is ambiguous: " +
                difference + ", so the HTTP transport and these checks could read different hosts");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BaseUrlReadings,
    ::testing::Values(
        BaseUrlReading{"backslash_before_loopback", "http://127.0.0.1\\@127.0.0.2:8080/v1",
                       "the URL parser reads host 127.0.0.1, a plain reading 127.0.0.2"},
        BaseUrlReading{"backslash_before_remote", "http://127.0.0.1\\@remote.invalid/v1",
                       "the URL parser reads host 127.0.0.1, a plain reading remote.invalid"},
        BaseUrlReading{"backslash_https", "https://api.acme.test\\@evil.test/v1",
                       "the URL parser reads host api.acme.test, a plain reading evil.test"},
        BaseUrlReading{"backslash_after_port", "http://127.0.0.1:8080\\@127.0.0.2:9/v1",
                       "the URL parser reads host 127.0.0.1, a plain reading 127.0.0.2"},
        BaseUrlReading{"backslash_same_host", "http://127.0.0.1\\@127.0.0.1/",
                       "a plain reading finds user info before the host, the URL parser none"},
        BaseUrlReading{"backslash_path", "http://127.0.0.1:8080\\v1",
                       "the URL parser reads port 8080, a plain reading 8080\\v1"},
        BaseUrlReading{"port_lost_to_backslash", "https://api.acme.test\\:8443/v1",
                       "the URL parser reads host api.acme.test, a plain reading api.acme.test\\"},
        BaseUrlReading{"no_slashes", "http:127.0.0.1/v1", "the scheme is not followed by \"://\""},
        BaseUrlReading{"backslashes_for_slashes", "https:\\\\api.acme.test/v1",
                       "the scheme is not followed by \"://\""},
        BaseUrlReading{"one_slash", "https:/api.acme.test/v1",
                       "the scheme is not followed by \"://\""},
        BaseUrlReading{"leading_space", " https://api.acme.test/v1",
                       "the URL parser reads scheme https, a plain reading  https"},
        BaseUrlReading{"tab_in_host", "https://api.acme.test\t.evil/v1",
                       "the URL parser reads host api.acme.test.evil, a plain reading "
                       "api.acme.test\t.evil"},
        BaseUrlReading{"plain", "https://api.acme.test/v1", ""},
        BaseUrlReading{"upper_case", "HTTP://LocalHost:8080/v1", ""},
        BaseUrlReading{"ipv4_short_form", "http://127.1/", ""},
        BaseUrlReading{"ipv6_long_form", "http://[0:0::0:1]:9000/", ""},
        BaseUrlReading{"default_port_written", "https://api.acme.test:443/v1", ""},
        BaseUrlReading{"port_leading_zeros", "http://127.0.0.1:08080/v1", ""},
        BaseUrlReading{"port_empty", "http://127.0.0.1:/v1", ""},
        BaseUrlReading{"international_name",
                       "https://b\xC3\xBC"
                       "cher.test/v1",
                       ""},
        BaseUrlReading{"backslash_in_path", "http://127.0.0.1:8080/v1\\chat", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValidationPredicates, CredentialSlotsAndLoopbackHosts) {
  EXPECT_TRUE(is_valid_credential_slot("a_1"));
  EXPECT_FALSE(is_valid_credential_slot(""));
  EXPECT_FALSE(is_valid_credential_slot("a b"));
  EXPECT_FALSE(is_loopback_host(std::nullopt));
  provider_config::Host opaque;
  opaque.kind = provider_config::Host::Kind::Opaque;
  opaque.text = "localhost";
  EXPECT_FALSE(is_loopback_host(opaque));
}

}  // namespace
}  // namespace orvane::cortex::service::provider_config
