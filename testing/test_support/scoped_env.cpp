#include "orvane/testing/scoped_env.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace orvane::testing {
namespace {

// 0, or -1 with errno set.
int set_or_remove(const std::string& name, const std::optional<std::string>& value) {
  return value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* current = ::getenv(name_.c_str())) previous_ = current;
  if (set_or_remove(name_, value) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot change " + name_);
  }
}

ScopedEnv::~ScopedEnv() {
  // The name was accepted when the scope began, so restoring it cannot fail.
  set_or_remove(name_, previous_);
}

}  // namespace orvane::testing
