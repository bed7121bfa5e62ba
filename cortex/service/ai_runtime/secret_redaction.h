#pragma once

// The one rule by which a secret is taken out of a text before the text leaves the process or
// reaches a log: every occurrence becomes "[REDACTED]", in whatever spelling a JSON text can
// carry it (raw, or with any of its characters escaped as "\/" or "\uXXXX"). Each function here
// is linear in the text, in time and in memory, whatever the text holds, for a given set of
// secrets; a secret longer than the text costs no more than one as long as the text. Callers
// bound a text before cleaning it.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::ai_runtime {

inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

// Secrets as the cleaning reads them: the non-empty ones, longer ones first, so that a shorter
// one inside or overlapping a longer one cannot cut the longer one apart and leave the rest of
// it readable. Made once for any number of texts; the views are borrowed and must outlive it.
class SecretList {
 public:
  SecretList() = default;
  explicit SecretList(std::span<const std::string_view> secrets);

  std::span<const std::string_view> ordered() const { return ordered_; }
  bool empty() const { return ordered_.empty(); }

 private:
  std::vector<std::string_view> ordered_;
};

// The text with every occurrence of every secret replaced by the marker. Occurrences are found
// from left to right without overlap. An occurrence spelt with JSON escapes is replaced whole,
// escapes included.
std::string redact_secrets(std::string_view text, const SecretList& secrets);
std::string redact_secrets(std::string_view text, std::span<const std::string_view> secrets);

// A secret's leading part this long or longer, left at the end of a text that was cut, is
// masked: fewer bytes say too little of a secret to be worth hiding, and hiding them would
// eat ordinary words.
inline constexpr std::size_t kMaskedSecretStartBytes = 8;

// What a text cut after `head` shows: `head` with its end masked by the marker when that end
// is the leading part (kMaskedSecretStartBytes or more of the secret's bytes, but not all) of a
// secret in any spelling, or that part followed by an escape the cut interrupted; the longest
// such part wins. True when it masked.
bool mask_secret_start_at_end(std::string& head, std::span<const std::string_view> secrets);

// The same for a text that was cut before it came here: the part before every cut mark and at
// the very end is masked as above. A cut mark is a run of three or more "." and stands for one
// cut, made anywhere in the run but for its last three: a run of any length costs what its
// bytes do.
std::string mask_cut_secrets(std::string_view text, const SecretList& secrets);
std::string mask_cut_secrets(std::string_view text, std::span<const std::string_view> secrets);

// redact_secrets, then mask_cut_secrets: what a text that may have been cut passes before it
// leaves the service.
std::string clean_secrets(std::string_view text, const SecretList& secrets);
std::string clean_secrets(std::string_view text, std::span<const std::string_view> secrets);

// At most `max_bytes` of the text (never splitting a UTF-8 sequence), with the cut mark "..."
// appended when it was longer: a provider's text is bounded by this before it is cleaned, and
// the mark lets mask_cut_secrets find the cut.
std::string bounded_text(std::string_view text, std::size_t max_bytes);

// bounded_text, then clean_secrets: a text from outside, cleaned at a cost its bound sets.
std::string bounded_clean(std::string_view text, std::size_t max_bytes, const SecretList& secrets);

}  // namespace orvane::cortex::service::ai_runtime
