#pragma once

// The event filter, read from SPDLOG_LEVEL: a bare level ("info") and/or "target=level"
// directives separated by commas. A directive's target covers that module path and every path
// beneath it ("orvane_cortex::server" covers "orvane_cortex::server::health"); the most
// specific directive wins. Targets that no directive covers are off unless a bare level is
// given. Levels: trace, debug, info, warn (warning), error, off, in any letter case; a word
// that is not a level ("verbose") makes the whole text unparsable.

#include <spdlog/common.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"

namespace orvane::cortex::logging {

class LogFilter {
 public:
  // Everything at INFO and above.
  LogFilter() : default_level_(spdlog::level::info) {}

  // Nothing when the text does not parse as a whole.
  static std::optional<LogFilter> parse(std::string_view directives);

  // SPDLOG_LEVEL's directives, or the default when it is unset or does not parse.
  static LogFilter from_env(const base::Environment& env);

  // The lowest level that passes for `target`; spdlog::level::off when none does.
  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    spdlog::level::level_enum level;
  };
  std::optional<spdlog::level::level_enum> default_level_;
  std::vector<Directive> directives_;
};

}  // namespace orvane::cortex::logging
