#pragma once

// The one error of loading, scanning and validating profiles. Its display text is what the
// start-up error and the log show.

#include <string>

namespace orvane::cortex::service::provider_config {

class ProviderConfigError {
 public:
  enum class Kind { Invalid, Io, Parse };

  // A profile that failed a check; origin is "builtin:<name>" or the file's path.
  static ProviderConfigError invalid(std::string origin, std::string message);
  // The directory exists but cannot be listed; `error` is the operating system's text.
  static ProviderConfigError io(std::string path, std::string error);
  // A document that is not JSON or not a profile.
  static ProviderConfigError parse(std::string origin, std::string message);

  Kind kind() const { return kind_; }
  // The origin (Invalid, Parse) or the directory (Io).
  const std::string& source() const { return source_; }
  const std::string& message() const { return message_; }

  // "provider config {origin}: {message}", "provider config read failed ({path}): {error}" or
  // "provider config parse failed ({origin}): {message}".
  std::string display() const;

 private:
  ProviderConfigError(Kind kind, std::string source, std::string message)
      : kind_(kind), source_(std::move(source)), message_(std::move(message)) {}

  Kind kind_;
  std::string source_;
  std::string message_;
};

// The Invalid error of a validation or scan finding.
inline ProviderConfigError invalid_config_error(std::string origin, std::string message) {
  return ProviderConfigError::invalid(std::move(origin), std::move(message));
}

}  // namespace orvane::cortex::service::provider_config
