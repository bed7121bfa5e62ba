/*
 * Builds the service's configuration in layers: defaults, then environment variables, then
 * command-line arguments, each overriding the one before. parse_args drives this: it takes the
 * result of config_from_env, applies the arguments in order, runs validate on the finished whole
 * and last rewrites the path texts. Errors are plain texts meant to be shown to the user, and the
 * first one ends the work. The readers check that a value can be parsed, while the rules on what
 * it may be are in validate, so a configuration taken straight from config_from_env has not been
 * through them.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/durations.h"
#include "base/request_path.h"
#include "base/unicode_text.h"
#include "config/decimal_integer.h"

namespace orvane::cortex::config {
namespace {

using base::text::is_blank;

// Gives, for example, "failed to parse ORVANE_CORTEX_PORT=abc: " followed by the reason.
std::string integer_failure(std::string_view name, std::string_view value, IntegerError error) {
  return "failed to parse " + std::string(name) + "=" + std::string(value) + ": " +
         std::string(integer_error_text(error));
}

// Stores a successfully read value in `field`; otherwise hands back the read's error.
template <typename Field, typename T>
std::optional<std::string> store(Field& field, Result<T> read) {
  // On failure the field keeps its old value. Field and T are separate types so that a plain
  // string can also be stored in an optional one.
  if (!read) return std::move(read).error();
  field = std::move(read).value();
  return std::nullopt;
}

// The value of a variable that must be readable text: unset is nothing, bytes that are not
// UTF-8 are an error.
Result<std::optional<std::string>> read_unicode_env(const base::Environment& env,
                                                    std::string_view name) {
  auto value = env.get(name);
  if (value && !base::text::is_valid_utf8(*value)) {
    return base::unexpected(
        "failed to read " + std::string(name) +
        ": environment variable was not valid unicode: " + base::text::quoted_escaped(*value));
  }
  return value;
}

// The fallback is for an unset variable alone; a text that is present but does not parse is an
// error and is not replaced by the default.
template <typename T>
Result<T> parse_unsigned_env(const base::Environment& env, std::string_view name, T fallback) {
  auto value = read_unicode_env(env, name);
  if (!value) return base::unexpected(std::move(value).error());
  if (!*value) return fallback;
  auto parsed = parse_decimal<T>(**value);
  if (!parsed) return base::unexpected(integer_failure(name, **value, parsed.error()));
  return *parsed;
}

// Reads variables into fields in the order asked; the first failure is kept and ends the
// reading (texts cannot fail: unset or unreadable leaves the field's default).
class EnvReader {
 public:
  explicit EnvReader(const base::Environment& env) : env_(env) {}

  // The field is both fallback and target. env_or_default returns a string of its own, so the view
  // of the field is finished with before the field is overwritten.
  void text(std::string& field, std::string_view name) {
    field = env_or_default(env_, name, field);
  }
  // Unlike text and number, this does not keep the field's default: parse_bool_env answers false
  // for an unset variable, and that is stored.
  void flag(bool& field, std::string_view name) {
    if (!problem_) problem_ = store(field, parse_bool_env(env_, name));
  }
  // The field's present value is the fallback, so an unset variable leaves it as it was. Once a
  // problem is kept, later numbers and flags are not read.
  template <typename T>
  void number(T& field, std::string_view name) {
    if (!problem_) problem_ = store(field, parse_unsigned_env<T>(env_, name, field));
  }
  std::optional<std::string>& problem() { return problem_; }

 private:
  const base::Environment& env_;
  std::optional<std::string> problem_;
};

// Walks the command-line arguments; a value option takes the next argument, whatever it is.
class ArgReader {
 public:
  // Keeps a view of the arguments, so the caller's strings must outlive the reader.
  explicit ArgReader(std::span<const std::string> args) : args_(args) {}

  bool done() const { return next_ >= args_.size(); }

  // Call it only while done() is false, as the index is not checked here. The position moves on
  // even when the argument is refused.
  Result<std::string> take() {
    const std::string& arg = args_[next_++];
    if (!base::text::is_valid_utf8(arg)) {
      return base::unexpected("command-line argument was not valid unicode: " +
                              base::text::quoted_escaped(arg));
    }
    return arg;
  }

  // With "--host --port 80" the host becomes "--port", and "80" is then read as an argument of its
  // own and refused as unknown.
  Result<std::string> value_of(std::string_view option) {
    if (done()) return base::unexpected("missing value after " + std::string(option));
    return take();
  }

  template <typename T>
  Result<T> number_of(std::string_view option) {
    auto value = value_of(option);
    if (!value) return base::unexpected(std::move(value).error());
    auto parsed = parse_decimal<T>(*value);
    if (!parsed) {
      return base::unexpected("failed to parse " + std::string(option) + " value " + *value + ": " +
                              std::string(integer_error_text(parsed.error())));
    }
    return *parsed;
  }

 private:
  std::span<const std::string> args_;
  std::size_t next_ = 0;
};

// This and the next three functions map an option's name to the field it sets, one function per
// field type. Null means the name is not of that type, and apply_argument then tries the next. The
// pointer leads into the configuration passed in and is valid as long as that is.
std::string* text_option(ServiceConfig& c, std::string_view option) {
  if (option == "--host") return &c.host;
  if (option == "--model-id") return &c.semantic.model_id;
  if (option == "--revision") return &c.semantic.revision;
  if (option == "--model-root") return &c.semantic.model_root;
  if (option == "--hf-endpoint") return &c.semantic.hf_endpoint;
  if (option == "--device") return &c.semantic.device;
  if (option == "--text-device") return &c.residency.text_device;
  return nullptr;
}

// These fields tell "not given" from "given": once the option appears the field holds a value,
// even a blank one, and validate decides whether that is acceptable.
std::optional<std::string>* optional_text_option(ServiceConfig& c, std::string_view option) {
  if (option == "--vision-device") return &c.residency.vision_device;
  if (option == "--provider-config-dir") return &c.provider_config_dir;
  return nullptr;
}

std::uint64_t* u64_option(ServiceConfig& c, std::string_view option) {
  if (option == "--batch-cap") return &c.semantic.batch_cap;
  if (option == "--batch-wait-ms") return &c.semantic.batch_wait_ms;
  if (option == "--max-message-bytes") return &c.max_message_bytes;
  if (option == "--credential-ttl-ms") return &c.credential_ttl_ms;
  if (option == "--provider-max-host-connections") return &c.provider_max_host_connections;
  return nullptr;
}

// Signed, because -1 is an accepted idle time; see idle_unload_problem.
std::int64_t* i64_option(ServiceConfig& c, std::string_view option) {
  if (option == "--text-idle-unload-seconds") return &c.residency.text_idle_unload_seconds;
  if (option == "--vision-idle-unload-seconds") return &c.residency.vision_idle_unload_seconds;
  return nullptr;
}

// Applies one argument (and the value it takes); an error ends parsing.
std::optional<std::string> apply_argument(ServiceConfig& c, const std::string& arg,
                                          ArgReader& reader) {
  // An argument can turn this on but not off, so a true value from the environment stays. For
  // downloads there is a switch each way, and the later one on the command line wins.
  if (arg == "--allow-remote-bind") {
    c.allow_remote_bind = true;
  } else if (arg == "--allow-download") {
    c.semantic.allow_download = true;
  } else if (arg == "--no-download") {
    c.semantic.allow_download = false;
  } else if (auto* field = text_option(c, arg)) {
    return store(*field, reader.value_of(arg));
  } else if (auto* optional_field = optional_text_option(c, arg)) {
    return store(*optional_field, reader.value_of(arg));
  } else if (arg == "--port") {
    // Parsed as a 16-bit number from the start, so a larger value is never cut down to fit.
    return store(c.port, reader.number_of<std::uint16_t>(arg));
  } else if (auto* u64_field = u64_option(c, arg)) {
    return store(*u64_field, reader.number_of<std::uint64_t>(arg));
  } else if (auto* i64_field = i64_option(c, arg)) {
    return store(*i64_field, reader.number_of<std::int64_t>(arg));
  } else {
    return "unknown argument " + arg + "\n" + std::string(kUsage);
  }
  return std::nullopt;
}

// Four dotted decimal octets without leading zeros.
std::optional<in_addr> parse_ipv4_literal(std::string_view text) {
  unsigned octets[4];
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      // A dot is required before the second, third and fourth octets, so short forms such as
      // "127.1" are refused.
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    // The scan takes up to four digits, one more than an octet may have, so an overlong run shows
    // up as a length of 4 below.
    std::size_t start = pos;
    while (pos < text.size() && pos - start < 4 && text[pos] >= '0' && text[pos] <= '9') ++pos;
    std::size_t length = pos - start;
    // "0" passes, while "01" has length 2 and a leading zero and is refused.
    if (length == 0 || length > 3 || (length > 1 && text[start] == '0')) return std::nullopt;
    auto value = parse_decimal<unsigned>(text.substr(start, length));
    if (!value || *value > 255) return std::nullopt;
    octets[i] = *value;
  }
  if (pos != text.size()) return std::nullopt;
  in_addr address{};
  address.s_addr = htonl(octets[0] << 24 | octets[1] << 16 | octets[2] << 8 | octets[3]);
  return address;
}

std::optional<std::string> idle_unload_problem(std::string_view field, std::int64_t value) {
  if (value >= -1) return std::nullopt;
  return std::string(field) + ": idle unload time must be -1, 0, or positive, got " +
         std::to_string(value);
}

}  // namespace

// No environment variable is read for these settings; command-line options are what changes them.
EncoderResidencyConfig residency_defaults() { return EncoderResidencyConfig{}; }

// Text that is not UTF-8 counts as unset here, whereas read_unicode_env reports it as an error.
std::string env_or_default(const base::Environment& env, std::string_view name,
                           std::string_view fallback) {
  auto value = env.get(name);
  if (!value || !base::text::is_valid_utf8(*value)) return std::string(fallback);
  return *value;
}

// Letter case does not matter, so "TRUE" and "On" are true. A word outside the two lists is an
// error rather than false, and the message quotes it as it was given.
Result<bool> parse_bool_env(const base::Environment& env, std::string_view name) {
  auto value = read_unicode_env(env, name);
  if (!value) return base::unexpected(std::move(value).error());
  if (!*value) return false;
  std::string lowered = base::text::ascii_lowercase(**value);
  if (lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on") return true;
  if (lowered == "0" || lowered == "false" || lowered == "no" || lowered == "off") return false;
  return base::unexpected("failed to parse " + std::string(name) + "=" + **value + " as bool");
}

Result<std::uint64_t> parse_u64_env(const base::Environment& env, std::string_view name,
                                    std::uint64_t fallback) {
  return parse_unsigned_env<std::uint64_t>(env, name, fallback);
}

// When several variables are bad, the order of the reads decides which one is reported.
Result<ServiceConfig> config_from_env(const base::Environment& env) {
  ServiceConfig c;
  SemanticEngineConfig& s = c.semantic;
  EnvReader read(env);
  read.text(c.host, "ORVANE_CORTEX_HOST");
  read.number(c.port, "ORVANE_CORTEX_PORT");
  read.flag(c.allow_remote_bind, "ORVANE_CORTEX_ALLOW_REMOTE_BIND");
  read.number(c.max_message_bytes, "ORVANE_CORTEX_MAX_MESSAGE_BYTES");
  read.text(s.model_id, "ORVANE_CORTEX_MODEL_ID");
  read.text(s.revision, "ORVANE_CORTEX_REVISION");
  read.text(s.model_root, "ORVANE_CORTEX_MODEL_ROOT");
  read.text(s.hf_endpoint, "ORVANE_CORTEX_HF_ENDPOINT");
  read.text(s.device, "ORVANE_CORTEX_DEVICE");
  read.flag(s.allow_download, "ORVANE_CORTEX_ALLOW_DOWNLOAD");
  read.number(s.batch_cap, "ORVANE_CORTEX_BATCH_CAP");
  read.number(s.batch_wait_ms, "ORVANE_CORTEX_BATCH_WAIT_MS");
  read.number(c.credential_ttl_ms, "ORVANE_CORTEX_CREDENTIAL_TTL_MS");
  read.number(c.provider_max_host_connections, "ORVANE_CORTEX_PROVIDER_MAX_HOST_CONNECTIONS");
  if (read.problem()) return base::unexpected(std::move(*read.problem()));
  // Read apart from the other texts because its field is optional: a blank value leaves it without
  // a directory instead of holding blank text.
  std::string provider_dir = env_or_default(env, "ORVANE_CORTEX_PROVIDER_CONFIG_DIR", "");
  if (!is_blank(provider_dir)) c.provider_config_dir = provider_dir;
  c.residency = residency_defaults();
  return c;
}

namespace {

// Each path text as the path it becomes (base/request_path.h): no trailing separator or ".".
// Runs after validate(), which refused every text that is no path.
void settle_paths(ServiceConfig& c) {
  // A text that gives no path is left as it is, since there is no way to report an error from
  // here.
  const auto settled = [](std::string_view field, std::string& text) {
    auto path = base::RequestPath::from_text(field, text, base::EmptyText::allowed);
    if (path) text = path->path().native();
  };
  settled("model-root", c.semantic.model_root);
  if (c.provider_config_dir) settled("provider-config-dir", *c.provider_config_dir);
}

}  // namespace

Result<ServiceConfig> parse_args(std::span<const std::string> args, const base::Environment& env) {
  // The environment is read first, so a bad variable is reported even when the arguments ask for
  // help.
  auto from_env = config_from_env(env);
  if (!from_env) return from_env;
  ServiceConfig c = std::move(from_env).value();
  ArgReader reader(args);
  while (!reader.done()) {
    auto arg = reader.take();
    if (!arg) return base::unexpected(std::move(arg).error());
    // Help travels as an error whose text is the usage. It is recognised where an option is
    // expected; in "--host -h" the "-h" is the host.
    if (*arg == "-h" || *arg == "--help") return base::unexpected(std::string(kUsage));
    if (auto problem = apply_argument(c, *arg, reader))
      return base::unexpected(std::move(*problem));
  }
  // Checked after the last argument, because settings depend on one another: "--allow-remote-bind"
  // may come before or after the "--host" it permits.
  if (auto problem = validate(c)) return base::unexpected(std::move(*problem));
  settle_paths(c);
  return c;
}

bool is_loopback_host(std::string_view host) {
  // inet_pton stops at the first NUL, so without this check "::1" followed by a NUL and other text
  // would count as loopback.
  if (host.find('\0') != std::string_view::npos) return false;
  if (base::text::ascii_lowercase(host) == "localhost") return true;
  if (auto v4 = parse_ipv4_literal(host)) return (ntohl(v4->s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, std::string(host).c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

// Returns the first problem found, or nothing when the configuration is acceptable, and changes
// nothing itself. A zero batch wait or credential lifetime passes, as does a missing model id.
std::optional<std::string> validate(const ServiceConfig& c) {
  if (is_blank(c.host)) return "host must not be empty";
  if (!c.allow_remote_bind && !is_loopback_host(base::text::trim_unicode_whitespace(c.host))) {
    return "host " + c.host +
           " is not loopback; pass --allow-remote-bind or set ORVANE_CORTEX_ALLOW_REMOTE_BIND=1 "
           "to expose the unauthenticated sidecar";
  }
  if (is_blank(c.semantic.model_root)) return "model-root must not be empty";
  if (auto path = base::RequestPath::from_text("model-root", c.semantic.model_root); !path) {
    return std::move(path).error();
  }
  // An absent directory is fine, and so is an empty text, unlike for the model root.
  if (c.provider_config_dir) {
    auto path = base::RequestPath::from_text("provider-config-dir", *c.provider_config_dir,
                                             base::EmptyText::allowed);
    if (!path) return std::move(path).error();
  }
  if (is_blank(c.semantic.revision)) return "revision must not be empty";
  if (is_blank(c.semantic.hf_endpoint)) return "hf-endpoint must not be empty";
  if (c.semantic.batch_cap == 0) return "batch-cap must be greater than zero";
  if (c.max_message_bytes == 0) return "max-message-bytes must be greater than zero";
  // Both ends of the range are allowed.
  if (c.provider_max_host_connections == 0 ||
      c.provider_max_host_connections > kMaxProviderMaxHostConnections) {
    return "provider-max-host-connections must be between 1 and " +
           std::to_string(kMaxProviderMaxHostConnections);
  }
  if (is_blank(c.residency.text_device)) return "text-device must not be empty";
  if (c.residency.vision_device && is_blank(*c.residency.vision_device)) {
    return "vision-device must not be empty";
  }
  if (auto problem =
          idle_unload_problem("text-idle-unload-seconds", c.residency.text_idle_unload_seconds)) {
    return problem;
  }
  return idle_unload_problem("vision-idle-unload-seconds", c.residency.vision_idle_unload_seconds);
}

// validate does not require a model id, so code that needs one has to ask here.
bool has_model_id(const SemanticEngineConfig& semantic) { return !is_blank(semantic.model_id); }

std::string bind_address(const ServiceConfig& c) { return c.host + ":" + std::to_string(c.port); }

std::optional<std::chrono::milliseconds> default_credential_ttl(const ServiceConfig& c) {
  // Zero means that there is no default lifetime, not one that ends at once.
  if (c.credential_ttl_ms == 0) return std::nullopt;
  // An unsigned 64-bit count can exceed what signed milliseconds hold, so it is not converted
  // directly.
  return base::saturating_milliseconds(c.credential_ttl_ms);
}

// Zero has no special meaning here, unlike for the credential lifetime: it is a wait of no length.
std::chrono::milliseconds batch_wait(const SemanticEngineConfig& semantic) {
  return base::saturating_milliseconds(semantic.batch_wait_ms);
}

}  // namespace orvane::cortex::config
