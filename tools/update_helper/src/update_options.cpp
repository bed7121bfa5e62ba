#include "update_options.h"

namespace orvane::update_helper {
namespace {

QString OptionValue(const QStringList& arguments, const QString& name) {
  const qsizetype at = arguments.indexOf(name, 1);
  return at < 0 || at + 1 >= arguments.size() ? QString() : arguments[at + 1];
}

}  // namespace

UpdateOptions ReadUpdateOptions(const QStringList& arguments) {
  UpdateOptions options;
  bool is_number = false;
  options.wait_pid = OptionValue(arguments, "--wait-pid").toLongLong(&is_number, 10);
  if (!is_number) {
    options.wait_pid = 0;
  }
  options.package = OptionValue(arguments, "--package");
  options.sha256 = OptionValue(arguments, "--sha256");
  options.install_path = OptionValue(arguments, "--install-path");
  options.app_executable = OptionValue(arguments, "--app-executable");
  return options;
}

}  // namespace orvane::update_helper
