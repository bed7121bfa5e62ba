/*
 * Checks how settings are read from environment variables, using an in-memory map in place of the
 * process environment. Reading only converts: an empty host or revision is kept here and left for
 * validate to refuse. A text variable that is not valid UTF-8 counts as unset, while a numeric or
 * boolean one in that state makes the whole read fail. Tables give either the change from the
 * defaults or the exact error message, and the last test calls the single-value readers directly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "config/config.h"

namespace orvane::cortex::config {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

TEST(ConfigFromEnv, NoVariablesGiveEveryDefault) {
  auto result = config_from_env(base::MapEnvironment());
  ASSERT_TRUE(result) << result.error();
  const ServiceConfig& c = *result;
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, 50051);
  EXPECT_FALSE(c.allow_remote_bind);
  // 16 * 1024 * 1024 bytes, that is 16 MiB.
  EXPECT_EQ(c.max_message_bytes, 16777216u);
  // One hour: 60 * 60 * 1000 milliseconds.
  EXPECT_EQ(c.credential_ttl_ms, 3600000u);
  // Absent, which is not the same as an empty path: on the command line an empty
  // --provider-config-dir is stored as a set value.
  EXPECT_FALSE(c.provider_config_dir);
  EXPECT_EQ(c.semantic.model_id, "");
  // No model is chosen by default, and validate below still accepts the settings, so code that
  // needs a model has to ask has_model_id first.
  EXPECT_FALSE(has_model_id(c.semantic));
  EXPECT_EQ(c.semantic.revision, "ba95759a5bdbaca53e9111e2550a76ec09c8fd9e");
  EXPECT_EQ(c.semantic.model_root, "./models/mobileclip2-s2-openclip");
  // rfind with position 0 can match only at the start, so this is a test for the prefix and not
  // for the whole address.
  EXPECT_EQ(c.semantic.hf_endpoint.rfind("https://", 0), 0u);
  EXPECT_EQ(c.semantic.device, "auto");
  EXPECT_FALSE(c.semantic.allow_download);
  EXPECT_EQ(c.semantic.batch_cap, 512u);
  EXPECT_EQ(c.semantic.batch_wait_ms, 25u);
  EXPECT_EQ(c.residency.text_device, "cpu");
  // The vision device is optional and starts unset, while the text device starts with a value of
  // its own.
  EXPECT_FALSE(c.residency.vision_device);
  EXPECT_EQ(c.residency.text_idle_unload_seconds, 300);
  EXPECT_EQ(c.residency.vision_idle_unload_seconds, 60);
  // residency_defaults must agree with what an empty environment gives; a default changed in one
  // place only would fail here.
  EXPECT_EQ(c.residency, residency_defaults());
  // validate returns a message when it refuses, so false means that the defaults are accepted as
  // they are.
  EXPECT_FALSE(validate(c));
  EXPECT_EQ(bind_address(c), "127.0.0.1:50051");
}

// The name only labels a failing row. As in the command-line tests, the change is applied to the
// defaults and everything else must stay equal to them.
struct ValueCase {
  const char* name;
  Vars vars;
  std::function<void(ServiceConfig&)> expected_change;  // applied to the defaults
};

TEST(ConfigFromEnv, VariablesSetTheirFields) {
  // Neither byte can occur in valid UTF-8, so each row using this text expects the default to
  // remain.
  const std::string not_utf8 = "\xff\xfe";
  // Boolean words are matched without regard to case, as TRUE, On and OFF show. Texts are kept
  // untrimmed: " ::1 " keeps its spaces, and a model id of two spaces is stored although it names
  // no model. The provider directory differs in one way: a blank value, even one holding the
  // ideographic space U+3000, leaves it unset, while " /p " is kept with its spaces.
  const ValueCase cases[] = {
      {"port with plus", {{"ORVANE_CORTEX_PORT", "+8080"}}, [](auto& c) { c.port = 8080; }},
      {"port max", {{"ORVANE_CORTEX_PORT", "65535"}}, [](auto& c) { c.port = 65535; }},
      {"port zero", {{"ORVANE_CORTEX_PORT", "0"}}, [](auto& c) { c.port = 0; }},
      {"empty host kept", {{"ORVANE_CORTEX_HOST", ""}}, [](auto& c) { c.host = ""; }},
      {"host untrimmed", {{"ORVANE_CORTEX_HOST", " ::1 "}}, [](auto& c) { c.host = " ::1 "; }},
      {"host not utf8", {{"ORVANE_CORTEX_HOST", not_utf8}}, [](auto&) {}},
      {"remote bind",
       {{"ORVANE_CORTEX_ALLOW_REMOTE_BIND", "yes"}},
       [](auto& c) { c.allow_remote_bind = true; }},
      {"download TRUE",
       {{"ORVANE_CORTEX_ALLOW_DOWNLOAD", "TRUE"}},
       [](auto& c) { c.semantic.allow_download = true; }},
      {"download On",
       {{"ORVANE_CORTEX_ALLOW_DOWNLOAD", "On"}},
       [](auto& c) { c.semantic.allow_download = true; }},
      {"download 1",
       {{"ORVANE_CORTEX_ALLOW_DOWNLOAD", "1"}},
       [](auto& c) { c.semantic.allow_download = true; }},
      {"download off", {{"ORVANE_CORTEX_ALLOW_DOWNLOAD", "OFF"}}, [](auto&) {}},
      {"download no", {{"ORVANE_CORTEX_ALLOW_DOWNLOAD", "no"}}, [](auto&) {}},
      {"model id spaces",
       {{"ORVANE_CORTEX_MODEL_ID", "  "}},
       [](auto& c) { c.semantic.model_id = "  "; }},
      {"model id not utf8", {{"ORVANE_CORTEX_MODEL_ID", not_utf8}}, [](auto&) {}},
      {"texts",
       {{"ORVANE_CORTEX_MODEL_ID", "m"},
        {"ORVANE_CORTEX_REVISION", "r"},
        {"ORVANE_CORTEX_MODEL_ROOT", "/models"},
        {"ORVANE_CORTEX_HF_ENDPOINT", "https://hub.test"},
        {"ORVANE_CORTEX_DEVICE", "directml:1"}},
       [](auto& c) {
         // Several variables in one row show that each reaches its own field and none overwrites
         // another.
         c.semantic.model_id = "m";
         c.semantic.revision = "r";
         c.semantic.model_root = "/models";
         c.semantic.hf_endpoint = "https://hub.test";
         c.semantic.device = "directml:1";
       }},
      {"empty revision kept for validation",
       {{"ORVANE_CORTEX_REVISION", ""}},
       [](auto& c) { c.semantic.revision = ""; }},
      {"revision not utf8", {{"ORVANE_CORTEX_REVISION", not_utf8}}, [](auto&) {}},
      {"numbers",
       {{"ORVANE_CORTEX_MAX_MESSAGE_BYTES", "1"},
        {"ORVANE_CORTEX_BATCH_CAP", "18446744073709551615"},
        {"ORVANE_CORTEX_BATCH_WAIT_MS", "0"},
        {"ORVANE_CORTEX_CREDENTIAL_TTL_MS", "0"},
        {"ORVANE_CORTEX_PROVIDER_MAX_HOST_CONNECTIONS", "1"}},
       [](auto& c) {
         // The lowest or highest values that reading accepts. Zero is allowed for the wait and for
         // the credential lifetime, where it means that there is no default lifetime.
         c.provider_max_host_connections = 1;
         c.max_message_bytes = 1;
         // 2^64 - 1, the largest value the reader takes; one more is refused in the failure table.
         c.semantic.batch_cap = 18446744073709551615u;
         c.semantic.batch_wait_ms = 0;
         c.credential_ttl_ms = 0;
       }},
      {"provider dir blank", {{"ORVANE_CORTEX_PROVIDER_CONFIG_DIR", " \t\u3000"}}, [](auto&) {}},
      {"provider dir not utf8", {{"ORVANE_CORTEX_PROVIDER_CONFIG_DIR", not_utf8}}, [](auto&) {}},
      {"provider dir untrimmed",
       {{"ORVANE_CORTEX_PROVIDER_CONFIG_DIR", " /p "}},
       [](auto& c) { c.provider_config_dir = " /p "; }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // ServiceConfig's own initial values serve as the baseline, so this also ties them to what
    // config_from_env falls back on.
    ServiceConfig expected;
    test.expected_change(expected);
    auto result = config_from_env(base::MapEnvironment(test.vars));
    // The error text is printed on failure, and the test stops before the dereference below.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, expected);
  }
}

// There is no separate name: the expected message labels the row.
struct ErrorCase {
  Vars vars;
  std::string message;
};

// The value is repeated raw after the equals sign, so stray spaces show up in the message, as in
// "= 80". Bytes that are not UTF-8 give "failed to read" in place of "failed to parse", and the
// value is then quoted with its unusual bytes escaped.
TEST(ConfigFromEnv, BadValuesFailWithTheirMessage) {
  // Numbers take an optional plus sign and digits, nothing else: spaces, underscores, exponents
  // and even -0 are refused. Booleans are not trimmed, so " TRUE" fails. In the last two rows both
  // variables are bad. The map sorts the credential lifetime ahead of the port, yet the port is
  // reported, so the order is that of the reading code and not of the names.
  const ErrorCase cases[] = {
      {{{"ORVANE_CORTEX_PORT", "65536"}},
       "failed to parse ORVANE_CORTEX_PORT=65536: number too large to fit in target type"},
      {{{"ORVANE_CORTEX_PORT", ""}},
       "failed to parse ORVANE_CORTEX_PORT=: cannot parse integer from empty string"},
      {{{"ORVANE_CORTEX_PORT", "-1"}},
       "failed to parse ORVANE_CORTEX_PORT=-1: invalid digit found in string"},
      {{{"ORVANE_CORTEX_PORT", " 80"}},
       "failed to parse ORVANE_CORTEX_PORT= 80: invalid digit found in string"},
      {{{"ORVANE_CORTEX_PORT", "+"}},
       "failed to parse ORVANE_CORTEX_PORT=+: invalid digit found in string"},
      {{{"ORVANE_CORTEX_PORT", "\xff"}},
       "failed to read ORVANE_CORTEX_PORT: environment variable was not valid unicode: \"\\xFF\""},
      {{{"ORVANE_CORTEX_ALLOW_REMOTE_BIND", ""}},
       "failed to parse ORVANE_CORTEX_ALLOW_REMOTE_BIND= as bool"},
      {{{"ORVANE_CORTEX_ALLOW_DOWNLOAD", " TRUE"}},
       "failed to parse ORVANE_CORTEX_ALLOW_DOWNLOAD= TRUE as bool"},
      {{{"ORVANE_CORTEX_ALLOW_DOWNLOAD", "a\xff\"b\n"}},
       "failed to read ORVANE_CORTEX_ALLOW_DOWNLOAD: environment variable was not valid unicode: "
       "\"a\\xFF\\\"b\\n\""},
      {{{"ORVANE_CORTEX_MAX_MESSAGE_BYTES", "18446744073709551616"}},
       "failed to parse ORVANE_CORTEX_MAX_MESSAGE_BYTES=18446744073709551616: number too large to "
       "fit in target type"},
      {{{"ORVANE_CORTEX_BATCH_CAP", "1_000"}},
       "failed to parse ORVANE_CORTEX_BATCH_CAP=1_000: invalid digit found in string"},
      {{{"ORVANE_CORTEX_BATCH_WAIT_MS", "-0"}},
       "failed to parse ORVANE_CORTEX_BATCH_WAIT_MS=-0: invalid digit found in string"},
      {{{"ORVANE_CORTEX_CREDENTIAL_TTL_MS", "1e3"}},
       "failed to parse ORVANE_CORTEX_CREDENTIAL_TTL_MS=1e3: invalid digit found in string"},
      {{{"ORVANE_CORTEX_PROVIDER_MAX_HOST_CONNECTIONS", "64 "}},
       "failed to parse ORVANE_CORTEX_PROVIDER_MAX_HOST_CONNECTIONS=64 : invalid digit found in "
       "string"},
      // The first variable in reading order wins.
      {{{"ORVANE_CORTEX_CREDENTIAL_TTL_MS", "x"}, {"ORVANE_CORTEX_PORT", "y"}},
       "failed to parse ORVANE_CORTEX_PORT=y: invalid digit found in string"},
      {{{"ORVANE_CORTEX_BATCH_CAP", "x"}, {"ORVANE_CORTEX_ALLOW_DOWNLOAD", "maybe"}},
       "failed to parse ORVANE_CORTEX_ALLOW_DOWNLOAD=maybe as bool"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.message);
    auto result = config_from_env(base::MapEnvironment(test.vars));
    // Reading the error is valid only when there is no value, so a row that was accepted ends the
    // test here.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), test.message);
  }
}

TEST(ConfigFromEnv, ValueReaders) {
  // C holds a lone lead byte with no continuation byte, which makes it invalid UTF-8; Z, used
  // below, is never set.
  base::MapEnvironment env({{"A", "7"}, {"B", "on"}, {"C", "\xc3"}});
  EXPECT_EQ(env_or_default(env, "A", "d"), "7");
  // A value that cannot be read as text gives the same default as a missing one.
  EXPECT_EQ(env_or_default(env, "C", "d"), "d");
  EXPECT_EQ(env_or_default(env, "Z", "d"), "d");
  EXPECT_EQ(*parse_u64_env(env, "A", 1), 7u);
  // The default applies only to a missing variable; a malformed number is an error, as the table
  // above shows.
  EXPECT_EQ(*parse_u64_env(env, "Z", 1), 1u);
  EXPECT_TRUE(*parse_bool_env(env, "B"));
  // A missing boolean reads as false, and this reader takes no default from the caller.
  EXPECT_FALSE(*parse_bool_env(env, "Z"));
}

}  // namespace
}  // namespace orvane::cortex::config
