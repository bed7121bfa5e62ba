/*
 * Looks variables up by name, in the process or in a map, and returns the value as an owned
 * string. An unset name gives nullopt, an empty value an empty string.
 */
#include "base/environment.h"

#include <cstdlib>

namespace orvane::cortex::base {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // getenv needs a terminating zero, which a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

const Environment& process_environment() {
  static const ProcessEnvironment environment;
  return environment;
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  auto found = variables_.find(name);
  if (found == variables_.end()) return std::nullopt;
  return found->second;
}

}  // namespace orvane::cortex::base
