// libFuzzer target: SPDLOG_LEVEL's text through the filter's parser, and the filter it yields
// asked for module paths, the text itself among them. Any crash, hang or sanitizer report is
// a fault; refusals are expected.

#include "logging/log_filter.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kTargets[] = {
    "",
    "orvane_cortex",
    "orvane_cortex::server",
    "orvane_cortex::server::semantic",
    "orvane_cortex::service::providers::http_util",
    "grpc",
    "a::b::c",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::cortex;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const logging::LogFilter from_env =
      logging::LogFilter::from_env(base::MapEnvironment({{"SPDLOG_LEVEL", text}}));
  (void)from_env.level_for(text);
  const auto parsed = logging::LogFilter::parse(text);
  if (!parsed) return 0;
  for (const std::string_view target : kTargets) (void)parsed->level_for(target);
  (void)parsed->level_for(text);
  return 0;
}
