/*
 * Turns a comma-separated list of level directives into a filter and answers, for a logger's
 * target, the lowest level that passes. Parsing is all or nothing: one bad item discards the whole
 * text, and the environment reader then uses the default filter. The directives stay in the order
 * written, because the lookup settles ties by position.
 */
#include "logging/log_filter.h"

#include "base/unicode_text.h"

namespace orvane::cortex::logging {
namespace {

std::string_view trim_ascii(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string name = base::text::ascii_lowercase(text);
  if (name == "trace") return spdlog::level::trace;
  if (name == "debug") return spdlog::level::debug;
  if (name == "info") return spdlog::level::info;
  if (name == "warn" || name == "warning") return spdlog::level::warn;
  if (name == "error") return spdlog::level::err;
  if (name == "off") return spdlog::level::off;
  return std::nullopt;
}

bool is_valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == ':' || c == '-' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

// What follows the prefix must be empty or begin with "::", so "orvane_cortex::server" covers
// "orvane_cortex::server::health" but not "orvane_cortex::server2".
bool covers(std::string_view directive_target, std::string_view target) {
  if (target.size() < directive_target.size()) return false;
  if (target.substr(0, directive_target.size()) != directive_target) return false;
  return target.size() == directive_target.size() ||
         target.substr(directive_target.size(), 2) == "::";
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  // The constructor presets info; clearing it leaves uncovered targets off when the text names
  // only targets, as in "a::b=debug".
  filter.default_level_.reset();
  bool any = false;
  while (true) {
    auto comma = directives.find(',');
    // Without a comma the count is npos and the item is the whole rest. Blank items are skipped,
    // so "info," parses, while text of nothing but commas and blanks fails at the end.
    std::string_view item = trim_ascii(directives.substr(0, comma));
    if (!item.empty()) {
      any = true;
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level) return std::nullopt;
        filter.default_level_ = level;
      } else {
        auto target = trim_ascii(item.substr(0, eq));
        auto level = parse_level(trim_ascii(item.substr(eq + 1)));
        if (!level || !is_valid_target(target)) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return filter;
}

LogFilter LogFilter::from_env(const base::Environment& env) {
  auto value = env.get("SPDLOG_LEVEL");
  if (!value || !base::text::is_valid_utf8(*value)) return LogFilter();
  return parse(*value).value_or(LogFilter());
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    // A later directive for the same target replaces an earlier one.
    if (covers(directive.target, target) &&
        (!best || directive.target.size() >= best->target.size())) {
      // Covering targets of equal length are prefixes of the same text and so identical, which is
      // why >= is enough to let the later one win.
      best = &directive;
    }
  }
  if (best) return best->level;
  return default_level_.value_or(spdlog::level::off);
}

}  // namespace orvane::cortex::logging
