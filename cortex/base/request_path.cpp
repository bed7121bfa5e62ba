/*
 * Turns path text from outside into a RequestPath. The checks run on the raw text, NUL first and
 * then emptiness; only then are trailing separators cut and the path built. The absolute variant
 * goes through the same steps and tests the finished path.
 */
#include "base/request_path.h"

namespace orvane::cortex::base {

std::string_view without_trailing_separators(std::string_view text) {
  for (;;) {
    // The size tests keep the last character, so "/" is not cut to nothing. "/m/p/./." shrinks to
    // "/m/p/./", "/m/p/.", "/m/p/" and then "/m/p".
    if (text.size() > 1 && text.back() == '/') {
      text.remove_suffix(1);
    } else if (text.size() > 1 && text.ends_with("/.")) {
      text.remove_suffix(1);  // the separator goes on the next turn
    } else {
      return text;
    }
  }
}

Expected<void, std::string> refuse_nul(std::string_view field, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return unexpected(std::string(field) + " must not contain a NUL byte");
  }
  return {};
}

Expected<RequestPath, std::string> RequestPath::from_text(std::string_view field,
                                                          std::string_view text, EmptyText empty) {
  if (auto nul = refuse_nul(field, text); !nul) return unexpected(std::move(nul).error());
  if (text.empty() && empty == EmptyText::refused) {
    return unexpected(std::string(field) + " must not be empty");
  }
  return RequestPath(std::filesystem::path(std::string(without_trailing_separators(text))));
}

Expected<RequestPath, std::string> RequestPath::absolute_from_text(std::string_view field,
                                                                   std::string_view text) {
  auto path = from_text(field, text);
  if (!path) return path;
  if (!path->path().is_absolute()) {
    return unexpected(std::string(field) + " must be an absolute path");
  }
  for (const auto& component : path->path()) {
    // Whole components are compared, so "/a/..b" passes while "/a/../b" is refused.
    if (component == "..") {
      return unexpected(std::string(field) + " must not contain a \"..\" component");
    }
  }
  return path;
}

}  // namespace orvane::cortex::base
