#include "service/provider_config/provider_config_error.h"

namespace orvane::cortex::service::provider_config {

ProviderConfigError ProviderConfigError::invalid(std::string origin, std::string message) {
  return {Kind::Invalid, std::move(origin), std::move(message)};
}

ProviderConfigError ProviderConfigError::io(std::string path, std::string error) {
  return {Kind::Io, std::move(path), std::move(error)};
}

ProviderConfigError ProviderConfigError::parse(std::string origin, std::string message) {
  return {Kind::Parse, std::move(origin), std::move(message)};
}

std::string ProviderConfigError::display() const {
  switch (kind_) {
    case Kind::Invalid: return "provider config " + source_ + ": " + message_;
    case Kind::Io: return "provider config read failed (" + source_ + "): " + message_;
    case Kind::Parse: break;
  }
  return "provider config parse failed (" + source_ + "): " + message_;
}

}  // namespace orvane::cortex::service::provider_config
