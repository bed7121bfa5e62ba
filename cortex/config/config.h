#pragma once

// The service's start-up settings: read from ORVANE_CORTEX_* environment variables, then
// overridden by command-line options, then validated as a whole. Read-only afterwards.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/expected.h"

namespace orvane::cortex::config {

// Settings of the model download that the service carries but never performs.
inline constexpr std::string_view kDefaultHfEndpoint = "https://hf-mirror.com";
inline constexpr std::string_view kDefaultRevision = "ba95759a5bdbaca53e9111e2550a76ec09c8fd9e";
inline constexpr std::string_view kDefaultModelRoot = "./models/mobileclip2-s2-openclip";

inline constexpr std::string_view kUsage =
    "usage: orvane_cortex [--host HOST] [--allow-remote-bind] [--port PORT] "
    "[--model-root PATH] [--model-id ID] [--revision REV] [--hf-endpoint URL] "
    "[--device auto|cpu|directml[:N]|coreml[:MODE]] [--no-download] [--allow-download] "
    "[--batch-cap N] [--batch-wait-ms N] [--max-message-bytes N] [--credential-ttl-ms N] "
    "[--provider-config-dir PATH] [--text-device DEVICE] [--vision-device DEVICE] "
    "[--text-idle-unload-seconds N] [--vision-idle-unload-seconds N] "
    "[--provider-max-host-connections N]";

// Connections open at once to one provider host; 64 holds many slow calls in flight while
// leaving most of a 256-descriptor limit to the rest of the program.
inline constexpr std::uint64_t kDefaultProviderMaxHostConnections = 64;
inline constexpr std::uint64_t kMaxProviderMaxHostConnections = 4096;

struct SemanticEngineConfig {
  std::string model_id;
  std::string revision{kDefaultRevision};
  std::string model_root{kDefaultModelRoot};
  std::string hf_endpoint{kDefaultHfEndpoint};
  std::string device = "auto";
  bool allow_download = false;
  std::uint64_t batch_cap = 512;
  std::uint64_t batch_wait_ms = 25;
  friend bool operator==(const SemanticEngineConfig&, const SemanticEngineConfig&) = default;
};

struct EncoderResidencyConfig {
  std::string text_device = "cpu";
  std::optional<std::string> vision_device;  // unset: the engine uses SemanticEngineConfig::device
  std::int64_t text_idle_unload_seconds = 300;  // -1 never, 0 after every request
  std::int64_t vision_idle_unload_seconds = 60;
  friend bool operator==(const EncoderResidencyConfig&, const EncoderResidencyConfig&) = default;
};

struct ServiceConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 50051;
  bool allow_remote_bind = false;
  std::uint64_t max_message_bytes = 16777216;
  SemanticEngineConfig semantic;
  std::uint64_t credential_ttl_ms = 3600000;  // 0: credentials without their own TTL never expire
  std::optional<std::string> provider_config_dir;
  // Transfers to a provider host past this many connections wait for one to come free.
  std::uint64_t provider_max_host_connections = kDefaultProviderMaxHostConnections;
  EncoderResidencyConfig residency;
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

// Errors of this module are one message each.
template <typename T>
using Result = base::Expected<T, std::string>;

EncoderResidencyConfig residency_defaults();

// Defaults overridden by the ORVANE_CORTEX_* variables; the first bad variable is the error.
Result<ServiceConfig> config_from_env(const base::Environment& env = base::process_environment());

// The environment, then the command-line arguments (program name excluded), then validate().
// "-h"/"--help" is returned as an error whose message is the usage text.
Result<ServiceConfig> parse_args(std::span<const std::string> args,
                                 const base::Environment& env = base::process_environment());

// The first failed check's message, or nothing.
std::optional<std::string> validate(const ServiceConfig& config);

bool has_model_id(const SemanticEngineConfig& semantic);

// "host:port" for the listener.
std::string bind_address(const ServiceConfig& config);

// "localhost" in any ASCII case, an IPv4 literal in 127.0.0.0/8 or the IPv6 literal ::1.
bool is_loopback_host(std::string_view trimmed_host);

// Durations from millisecond settings: values past what a duration can hold saturate.
std::optional<std::chrono::milliseconds> default_credential_ttl(const ServiceConfig& config);
std::chrono::milliseconds batch_wait(const SemanticEngineConfig& semantic);

// Value readers shared by the two builders.
std::string env_or_default(const base::Environment& env, std::string_view name,
                           std::string_view fallback);
Result<bool> parse_bool_env(const base::Environment& env, std::string_view name);
Result<std::uint64_t> parse_u64_env(const base::Environment& env, std::string_view name,
                                    std::uint64_t fallback);

}  // namespace orvane::cortex::config
