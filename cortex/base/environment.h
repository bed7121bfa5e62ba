#pragma once

// Where start-up reads its environment variables: the process's own, or a fixed set in tests.
// Values are raw bytes; whether they are valid UTF-8 is the reader's concern.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::cortex::base {

class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The variables of this process.
const Environment& process_environment();

class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  MapEnvironment(std::map<std::string, std::string, std::less<>> variables)
      : variables_(std::move(variables)) {}
  std::optional<std::string> get(std::string_view name) const override;
  void set(std::string name, std::string value) { variables_[std::move(name)] = std::move(value); }

 private:
  std::map<std::string, std::string, std::less<>> variables_;
};

}  // namespace orvane::cortex::base
