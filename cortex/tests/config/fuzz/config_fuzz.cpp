// libFuzzer target: the start-up settings from an environment and a command line. The input
// is NUL-separated, as a process receives them: "NAME=VALUE" entries of the environment up to
// the first empty piece, then the arguments (all pieces are arguments when there is no empty
// one). Any crash, hang or sanitizer report is a fault; refusals are expected.

#include "config/config.h"
#include "tests/support/fuzz_input.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace orvane::cortex;

struct StartUp {
  base::MapEnvironment environment;
  std::vector<std::string> arguments;
};

StartUp start_up_of(const std::vector<std::string>& pieces) {
  StartUp start_up;
  std::size_t first_argument = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!pieces[i].empty()) continue;
    for (std::size_t e = 0; e < i; ++e) {
      const std::size_t equals = pieces[e].find('=');
      if (equals == std::string::npos) continue;
      start_up.environment.set(pieces[e].substr(0, equals), pieces[e].substr(equals + 1));
    }
    first_argument = i + 1;
    break;
  }
  start_up.arguments.assign(pieces.begin() + static_cast<std::ptrdiff_t>(first_argument),
                            pieces.end());
  return start_up;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const StartUp start_up = start_up_of(
      testing::split_at_nul(std::string_view(reinterpret_cast<const char*>(data), size)));
  (void)config::config_from_env(start_up.environment);
  const auto parsed = config::parse_args(start_up.arguments, start_up.environment);
  if (parsed) {
    // What start-up does next with accepted settings.
    (void)config::bind_address(*parsed);
    (void)config::default_credential_ttl(*parsed);
    (void)config::batch_wait(parsed->semantic);
  }
  for (const std::string& argument : start_up.arguments) (void)config::is_loopback_host(argument);
  return 0;
}
