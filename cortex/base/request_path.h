#pragma once

// A path text that a request or the configuration names becomes a path here, and only here.
// std::filesystem::path keeps a NUL byte that every system call then cuts at, so
// "/tmp/victim\0/anything" would act on "/tmp/victim"; and a trailing "/" or "/." makes the
// system follow a link that the last name is, where the caller meant the link itself. Both
// are settled at the edge: a NUL is refused, a trailing separator or "." is dropped, so the
// last component of the path is the real last name. A ".." is never collapsed in the text:
// the kernel resolves it after any link before it, so "a/lnk/.." may be far from "a".

#include "base/expected.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::cortex::base {

enum class EmptyText : bool { refused, allowed };

class RequestPath {
 public:
  // `field` names the text in the refusals: "{field} must not contain a NUL byte",
  // "{field} must not be empty" (an empty text, when `empty` is refused).
  static Expected<RequestPath, std::string> from_text(std::string_view field, std::string_view text,
                                                      EmptyText empty = EmptyText::refused);

  // A directory a request names for the service to look into or remove: from_text's rules,
  // and also absolute ("{field} must be an absolute path": a relative one would be resolved
  // against the service's working directory, which no client knows) and without a ".."
  // component ("{field} must not contain a \"..\" component": only the kernel knows where it
  // leads, and every call that lists, checks or removes must name the same folder).
  static Expected<RequestPath, std::string> absolute_from_text(std::string_view field,
                                                               std::string_view text);

  const std::filesystem::path& path() const& { return path_; }
  std::filesystem::path path() && { return std::move(path_); }
  bool empty() const { return path_.empty(); }

 private:
  explicit RequestPath(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The text without trailing separators and trailing "." components: "/m/p/" and "/m/p/./."
// give "/m/p"; "/" and "/." give "/"; "." stays ".".
std::string_view without_trailing_separators(std::string_view text);

// "{field} must not contain a NUL byte" when the text holds one (an identifier, say).
Expected<void, std::string> refuse_nul(std::string_view field, std::string_view text);

}  // namespace orvane::cortex::base
