#include "support/helper_runs.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <utility>

extern char** environ;

namespace orvane::update_helper::test {

std::string EndedPid() {
  char true_path[] = "/bin/true";
  char* argv[] = {true_path, nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, true_path, nullptr, nullptr, argv, environ) != 0) {
    throw std::runtime_error("cannot start /bin/true");
  }
  ::waitpid(pid, nullptr, 0);
  return std::to_string(pid);
}

std::vector<std::string> Arguments(const UpdateFixture& fixture, const Changes& changes) {
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"--wait-pid", EndedPid()},
      {"--package", fixture.package().toStdString()},
      {"--sha256", fixture.PackageSha256()},
      {"--install-path", fixture.install().toStdString()},
      {"--app-executable", fixture.editor().toStdString()}};
  std::vector<std::string> arguments;
  for (const auto& [name, value] : defaults) {
    const auto change = changes.find(name);
    if (change == changes.end()) {
      arguments.insert(arguments.end(), {name, value});
    } else if (change->second) {
      arguments.insert(arguments.end(), {name, *change->second});
    }
  }
  return arguments;
}

orvane::testing::ProcessOptions Sleeping(const std::string& seconds) {
  orvane::testing::ProcessOptions options;
  options.args = {seconds};
  return options;
}

void ExpectQuietExit(const orvane::testing::ProcessResult& result, int code) {
  EXPECT_EQ(result.exit_code, code);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

std::string Line(const char* message) { return std::string(message) + "\n"; }

}  // namespace orvane::update_helper::test
