/*
 * Finds each option by its own scan of the arguments, so their order is free, and checks the paths
 * in a separate step. Reading reports no errors: the caller has to judge empty values.
 */
#include "update_options.h"

#include <QByteArray>

#include <algorithm>
#include <iterator>
#include <utility>

#include "orvane/platform/plain_text.h"

namespace orvane::update_helper {
namespace {

std::string OptionValue(const std::vector<std::string>& arguments, const std::string& name) {
  if (arguments.empty()) return {};
  const auto at = std::find(std::next(arguments.begin()), arguments.end(), name);
  // The end test comes first because stepping past end() is undefined. With "helper --package
  // --sha256 x", the package is "--sha256" and the digest text is "x".
  return at == arguments.end() || std::next(at) == arguments.end() ? std::string() : *std::next(at);
}

}  // namespace

UpdateOptions ReadUpdateOptions(const std::vector<std::string>& arguments) {
  UpdateOptions options;
  bool is_number = false;
  options.wait_pid = QByteArray::fromStdString(OptionValue(arguments, "--wait-pid")).toLongLong(&is_number, 10);
  // Text such as "12x" or a number beyond 64 bits ends here; a negative number is kept.
  if (!is_number) {
    options.wait_pid = 0;
  }
  options.package = OptionValue(arguments, "--package");
  options.sha256 = OptionValue(arguments, "--sha256");
  options.install_path = OptionValue(arguments, "--install-path");
  options.app_executable = OptionValue(arguments, "--app-executable");
  return options;
}

const char* PathOptionNotPlainText(const UpdateOptions& options) {
  const std::pair<const char*, const std::string*> paths[] = {{"--package", &options.package},
                                                              {"--install-path", &options.install_path},
                                                              {"--app-executable", &options.app_executable}};
  for (const auto& [name, value] : paths) {
    // The name is a string literal, so the pointer outlives this array.
    if (!platform::is_plain_text(*value)) return name;
  }
  return nullptr;
}

}  // namespace orvane::update_helper
