/*
 * Checks parse_args by feeding it argument lists together with an in-memory environment, so
 * variables of the real process play no part. The environment is read first, the arguments then
 * replace its values from left to right, and the merged settings are validated last; the case
 * tables pin that order. Accepted input is compared with a whole ServiceConfig, refused input with
 * the exact message. The last test calls validate directly, for values that no argument can carry.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "config/config.h"

namespace orvane::cortex::config {
namespace {

using Args = std::vector<std::string>;
using Vars = std::map<std::string, std::string, std::less<>>;

// Held as a std::string so that the failure cases can join it to their "unknown argument" prefix
// with operator+.
const std::string kUsageText(kUsage);

// Cases that leave out vars run with an empty environment, so their results depend on the
// arguments alone.
Result<ServiceConfig> parse(const Args& args, const Vars& vars = {}) {
  return parse_args(args, base::MapEnvironment(vars));
}

// The other tests compare with kUsageText, which follows kUsage by itself; this written-out copy
// is the one that notices a changed word, so a new option has to be added here too.
TEST(ParseArgs, UsageTextIsExact) {
  EXPECT_EQ(kUsageText,
            "usage: orvane_cortex [--host HOST] [--allow-remote-bind] [--port PORT] "
            "[--model-root PATH] [--model-id ID] [--revision REV] [--hf-endpoint URL] "
            "[--device auto|cpu|directml[:N]|coreml[:MODE]] [--no-download] [--allow-download] "
            "[--batch-cap N] [--batch-wait-ms N] [--max-message-bytes N] [--credential-ttl-ms N] "
            "[--provider-config-dir PATH] [--text-device DEVICE] [--vision-device DEVICE] "
            "[--text-idle-unload-seconds N] [--vision-idle-unload-seconds N] "
            "[--provider-max-host-connections N]");
}

// A case states only its difference from the defaults. The comparison covers the whole
// configuration, so an option that also altered some other field would fail its row.
struct ValueCase {
  Args args;
  Vars vars;
  std::function<void(ServiceConfig&)> expected_change;  // applied to the defaults
};

// A later source or a later argument wins: ORVANE_CORTEX_PORT=1000 with --port 2000 gives 2000,
// and --port 1 --port 2 gives 2. The two download switches write one field, so the last one given
// decides, and --no-download also cancels a variable set to true.
TEST(ParseArgs, OptionsOverrideTheEnvironment) {
  const ValueCase cases[] = {
      {{}, {}, [](auto&) {}},
      {{"--port", "+8080"}, {}, [](auto& c) { c.port = 8080; }},
      {{"--port", "0"}, {}, [](auto& c) { c.port = 0; }},
      {{"--port", "1", "--port", "2"}, {}, [](auto& c) { c.port = 2; }},
      {{"--port", "2000"}, {{"ORVANE_CORTEX_PORT", "1000"}}, [](auto& c) { c.port = 2000; }},
      {{}, {{"ORVANE_CORTEX_PORT", "1000"}}, [](auto& c) { c.port = 1000; }},
      {{"--host", "LOCALHOST"}, {}, [](auto& c) { c.host = "LOCALHOST"; }},
      {{"--host", "127.1.2.3"}, {}, [](auto& c) { c.host = "127.1.2.3"; }},
      {{"--host", "::1"}, {}, [](auto& c) { c.host = "::1"; }},
      {{"--host", " 127.0.0.1 "}, {}, [](auto& c) { c.host = " 127.0.0.1 "; }},
      {{"--host", "0.0.0.0", "--allow-remote-bind"},
       {},
       [](auto& c) {
         c.host = "0.0.0.0";
         c.allow_remote_bind = true;
       }},
      {{"--host", "0.0.0.0"},
       {{"ORVANE_CORTEX_ALLOW_REMOTE_BIND", "1"}},
       [](auto& c) {
         // The host comes from the command line and the permission from the environment; the check
         // must therefore look at the merged settings, not at one source.
         c.host = "0.0.0.0";
         c.allow_remote_bind = true;
       }},
      {{"--allow-download", "--no-download"}, {}, [](auto&) {}},
      {{"--no-download", "--allow-download"},
       {},
       [](auto& c) { c.semantic.allow_download = true; }},
      {{"--no-download"}, {{"ORVANE_CORTEX_ALLOW_DOWNLOAD", "true"}}, [](auto&) {}},
      {{"--provider-config-dir", ""}, {}, [](auto& c) { c.provider_config_dir = ""; }},
      // A path's last name is its real last component: a trailing separator or "." goes.
      {{"--model-root", "/m/root/", "--provider-config-dir", "/p/./"},
       {},
       [](auto& c) {
         c.semantic.model_root = "/m/root";
         c.provider_config_dir = "/p";
       }},
      {{}, {{"ORVANE_CORTEX_MODEL_ROOT", "/m/."}}, [](auto& c) { c.semantic.model_root = "/m"; }},
      {{"--vision-device", "cpu"}, {}, [](auto& c) { c.residency.vision_device = "cpu"; }},
      {{"--text-idle-unload-seconds", "-1", "--vision-idle-unload-seconds", "0"},
       {},
       [](auto& c) {
         // -1 and 0 are both accepted, and they are the lowest values that are; the failure table
         // shows -2 being refused.
         c.residency.text_idle_unload_seconds = -1;
         c.residency.vision_idle_unload_seconds = 0;
       }},
      {{"--text-idle-unload-seconds", "+9223372036854775807"},
       {},
       [](auto& c) { c.residency.text_idle_unload_seconds = 9223372036854775807; }},
      {{"--model-id", "m", "--revision", "r", "--model-root", "/m", "--hf-endpoint", "https://h",
        "--device", "coreml:x", "--text-device", "directml:0"},
       {},
       [](auto& c) {
         c.semantic.model_id = "m";
         c.semantic.revision = "r";
         c.semantic.model_root = "/m";
         c.semantic.hf_endpoint = "https://h";
         // Device texts are taken as they stand: the mode after "coreml:" is not checked at this
         // stage.
         c.semantic.device = "coreml:x";
         c.residency.text_device = "directml:0";
       }},
      {{"--batch-cap", "1", "--batch-wait-ms", "0", "--max-message-bytes", "2",
        "--credential-ttl-ms", "18446744073709551615", "--provider-max-host-connections", "4096"},
       {},
       [](auto& c) {
         // Values at the edge of their range: 4096 is the highest connection count, 1 the lowest
         // batch cap, and a wait of 0 is allowed.
         c.provider_max_host_connections = 4096;
         c.semantic.batch_cap = 1;
         c.semantic.batch_wait_ms = 0;
         c.max_message_bytes = 2;
         // The largest unsigned 64-bit number; the u suffix is needed because the literal does not
         // fit a signed type.
         c.credential_ttl_ms = 18446744073709551615u;
       }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.args));
    ServiceConfig expected;
    // Starts from fresh defaults on each pass, so no row inherits a change from the one before.
    test.expected_change(expected);
    auto result = parse(test.args, test.vars);
    // Stops the test at a refused row, because the next line dereferences the result; a mere
    // mismatch there lets the remaining rows run.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, expected);
  }
}

struct ErrorCase {
  Args args;
  Vars vars;
  std::string message;
};

// The first problem met decides the message. A malformed variable beats even --help, because the
// environment is read first. Among arguments the leftmost wins: -h --bogus gives the usage alone,
// --bogus -h the unknown argument. Validation comes after parsing and looks at the host before the
// model root, so two empty values report the host.
TEST(ParseArgs, FailuresCarryTheirMessage) {
  // Follows "host " and the host as given, so the rows below differ only in the address.
  const std::string not_loopback_tail =
      " is not loopback; pass --allow-remote-bind or set ORVANE_CORTEX_ALLOW_REMOTE_BIND=1 to "
      "expose the unauthenticated sidecar";
  // Two kinds of refusal look alike. --batch-cap -1 fails while parsing, since an unsigned number
  // takes no minus sign, whereas an idle time of -2 parses and is then refused by its range check.
  // The 4097 row has a valid variable behind it, showing that the value in force is the one
  // checked. Blank means Unicode white space, so a no-break space counts as empty.
  const ErrorCase cases[] = {
      {{"--help"}, {}, kUsageText},
      {{"-h", "--bogus"}, {}, kUsageText},
      {{"--port", "1", "-h"}, {}, kUsageText},
      {{"--help"},
       {{"ORVANE_CORTEX_PORT", "x"}},
       "failed to parse ORVANE_CORTEX_PORT=x: invalid digit found in string"},
      {{"--bogus", "-h"}, {}, "unknown argument --bogus\n" + kUsageText},
      {{"-H"}, {}, "unknown argument -H\n" + kUsageText},
      {{"--port=8080"}, {}, "unknown argument --port=8080\n" + kUsageText},
      {{"--host"}, {}, "missing value after --host"},
      {{"--port", "1", "--credential-ttl-ms"}, {}, "missing value after --credential-ttl-ms"},
      {{"--port", "65536"},
       {},
       "failed to parse --port value 65536: number too large to fit in target type"},
      {{"--port", "0x"}, {}, "failed to parse --port value 0x: invalid digit found in string"},
      {{"--port", ""}, {}, "failed to parse --port value : cannot parse integer from empty string"},
      {{"--batch-cap", "-1"},
       {},
       "failed to parse --batch-cap value -1: invalid digit found in string"},
      {{"--text-idle-unload-seconds", "-9223372036854775809"},
       {},
       "failed to parse --text-idle-unload-seconds value -9223372036854775809: number too small "
       "to fit in target type"},
      {{"--vision-idle-unload-seconds", "-"},
       {},
       "failed to parse --vision-idle-unload-seconds value -: invalid digit found in string"},
      {{"--text-idle-unload-seconds", "-2"},
       {},
       "text-idle-unload-seconds: idle unload time must be -1, 0, or positive, got -2"},
      {{"--vision-idle-unload-seconds", "-5"},
       {},
       "vision-idle-unload-seconds: idle unload time must be -1, 0, or positive, got -5"},
      // A value option takes the next argument whatever it looks like.
      {{"--host", "--port"}, {}, "host --port" + not_loopback_tail},
      {{"--host", "0.0.0.0"}, {}, "host 0.0.0.0" + not_loopback_tail},
      {{"--host", "::ffff:127.0.0.1"}, {}, "host ::ffff:127.0.0.1" + not_loopback_tail},
      {{"--host", "example.com"}, {}, "host example.com" + not_loopback_tail},
      {{}, {{"ORVANE_CORTEX_HOST", "10.0.0.1"}}, "host 10.0.0.1" + not_loopback_tail},
      {{"--host", " \t"}, {}, "host must not be empty"},
      {{"--host", "", "--model-root", ""}, {}, "host must not be empty"},
      {{"--model-root", " "}, {}, "model-root must not be empty"},
      {{"--revision", ""}, {}, "revision must not be empty"},
      {{"--hf-endpoint", "\u00a0"}, {}, "hf-endpoint must not be empty"},
      {{"--batch-cap", "0"}, {}, "batch-cap must be greater than zero"},
      {{"--max-message-bytes", "0"}, {}, "max-message-bytes must be greater than zero"},
      {{"--provider-max-host-connections", "0"},
       {},
       "provider-max-host-connections must be between 1 and 4096"},
      {{"--provider-max-host-connections", "4097"},
       {{"ORVANE_CORTEX_PROVIDER_MAX_HOST_CONNECTIONS", "1"}},
       "provider-max-host-connections must be between 1 and 4096"},
      {{"--text-device", ""}, {}, "text-device must not be empty"},
      {{"--vision-device", " "}, {}, "vision-device must not be empty"},
      {{"--model-id", "a\xff"}, {}, "command-line argument was not valid unicode: \"a\\xFF\""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.args));
    auto result = parse(test.args, test.vars);
    // A request for help is reported through the error side as well, so those rows also expect no
    // configuration.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), test.message);
  }
}

// Neither the environment nor a command line can carry a NUL; a configuration built in code
// can, and is refused like a request's path.
TEST(Validate, APathTextWithANulIsRefused) {
  using namespace std::string_literals;
  ServiceConfig root;
  // The s suffix keeps all five characters; a plain literal would be cut at the NUL, leaving "/m",
  // and the check would have nothing to find.
  root.semantic.model_root = "/m\0/x"s;
  EXPECT_EQ(validate(root), "model-root must not contain a NUL byte");
  ServiceConfig providers;
  // Three characters with the NUL last: it is refused even when no text follows it.
  providers.provider_config_dir = "/p\0"s;
  EXPECT_EQ(validate(providers), "provider-config-dir must not contain a NUL byte");
}

}  // namespace
}  // namespace orvane::cortex::config
