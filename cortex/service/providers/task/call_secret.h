#pragma once

// What a driver logs about one call's reply, and what it hands back from it, with the call's
// credential taken out: a provider that echoes the key back must not get it written to a log
// line, console or file, nor sent to the client. Every text is bounded before it is cleaned
// (http_util::kMaxReplyFieldBytes), so cleaning costs what the bound allows; text is cleaned
// before it is cut to an excerpt, and JSON before it is written out, so neither a cut through
// the key nor an escape inside it can leave a readable part of it behind.

#include "logging/logging.h"
#include "service/image_analysis/image_analysis_provider.h"
#include "service/providers/http_util/excerpts.h"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::providers::task {

class CallSecret {
 public:
  // No credential, or an empty one: nothing to take out.
  explicit CallSecret(std::optional<std::string_view> credential);
  // The credential and the secrets a send resolved for the call (fresh tokens, say); the
  // secrets are borrowed and must outlive this object.
  CallSecret(std::optional<std::string_view> credential, std::span<const std::string> more);
  // Secrets borrowed from elsewhere (a token profile's tokens); they must outlive this object.
  explicit CallSecret(std::span<const std::string_view> secrets);

  // The error with every secret taken out of its message (only InvalidResponse and Upstream
  // carry one).
  image_analysis::ProviderError error(const image_analysis::ProviderError& error) const;

  // The text bounded (with "..." after a cut), then every occurrence of the credential replaced
  // by "[REDACTED]", and a start of it left at a cut ("..." or the end) masked the same way.
  std::string text(std::string_view text) const;
  // Every text a reply's answer gave (caption, tags, scene, rubric, reasons) replaced by its
  // `text`; what the client is sent.
  void clean(image_analysis::ImageUnderstanding& understanding) const;
  void clean(image_analysis::ImageRating& rating) const;
  void clean(image_analysis::ImageAnalysis& analysis) const;
  // The analysis with its texts cleaned, or the error with its message cleaned.
  image_analysis::ProviderResult<image_analysis::ImageAnalysis> cleaned(
      image_analysis::ProviderResult<image_analysis::ImageAnalysis> result) const;
  // `clean_excerpt` with the call's secrets.
  std::string excerpt(std::string_view text, std::size_t max_chars) const;
  // A copy with the credential taken out of every string and member name (each bounded as
  // `text` bounds it).
  http_util::Json json(const http_util::Json& value) const;
  // `compact_json` of the cleaned copy.
  std::string json_text(const http_util::Json& value) const;
  // The excerpt `make` writes of a reply; of a cleaned copy when the reply holds the credential
  // anywhere, so the reply is only copied then.
  std::string reply_excerpt(const http_util::Json& reply,
                            const std::function<std::string(const http_util::Json&)>& make) const;

  // The event line as logging::format_event writes it, every field value cleaned first.
  std::string event(std::string_view message, std::initializer_list<logging::Field> fields) const;
  // A warning of `target` with that line.
  void warn(std::string_view target, std::string_view message,
            std::initializer_list<logging::Field> fields) const;

 private:
  bool held_by(const http_util::Json& value) const;
  bool held_in(std::string_view text) const;

  std::vector<std::string_view> secrets_;  // none empty
};

}  // namespace orvane::cortex::service::providers::task
