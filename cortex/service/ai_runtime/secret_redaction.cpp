#include "service/ai_runtime/secret_redaction.h"

#include "base/unicode_text.h"
#include "service/ai_runtime/json_spelling.h"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace orvane::cortex::service::ai_runtime {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

using Range = std::pair<std::size_t, std::size_t>;

// The text with each range (ascending, apart) replaced by the marker.
template <typename Ranges>
std::string with_markers(std::string_view text, const Ranges& ranges) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const auto& [begin, end] : ranges) {
    out.append(text.substr(pos, begin - pos));
    out.append(kRedactedMarker);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// Ranges of the original text that become one marker each, kept apart and in order.
class MarkedRanges {
 public:
  bool overlaps(std::size_t begin, std::size_t end) const {
    auto after = ranges_.lower_bound(end);
    if (after == ranges_.begin()) return false;
    return std::prev(after)->second > begin;
  }
  void add(std::size_t begin, std::size_t end) { ranges_.emplace(begin, end); }
  std::string apply(std::string_view text) const { return with_markers(text, ranges_); }

 private:
  std::map<std::size_t, std::size_t> ranges_;
};

// KMP failure table: fail[k] is the longest proper border of the pattern's first k bytes. Four
// bytes an entry: a pattern is never longer than the text it is sought in, and the texts read
// here are bounded far below 4 GiB.
std::vector<std::uint32_t> failure_table(std::string_view pattern) {
  std::vector<std::uint32_t> fail(pattern.size() + 1, 0);
  for (std::size_t i = 1, k = 0; i < pattern.size(); ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = fail[k];
    if (pattern[i] == pattern[k]) ++k;
    fail[i + 1] = static_cast<std::uint32_t>(k);
  }
  return fail;
}

// One pattern's automaton over one view of a text, fed a byte at a time.
class PatternScan {
 public:
  PatternScan(std::string_view pattern, std::span<const std::uint32_t> fail)
      : pattern_(pattern), fail_(fail) {}

  // The number of the pattern's leading bytes the bytes fed so far end with; the whole
  // pattern right after a match.
  std::size_t feed(char byte) {
    if (state_ == pattern_.size()) state_ = fail_[state_];
    while (state_ > 0 && byte != pattern_[state_]) state_ = fail_[state_];
    if (byte == pattern_[state_]) ++state_;
    return state_;
  }
  // A match that must not count: the next one may overlap it.
  void overlap() { state_ = fail_[state_]; }
  // A match taken: the next one starts after it.
  void restart() { state_ = 0; }
  // The longest leading part that is not the whole pattern which the bytes fed so far end with.
  std::size_t start_length() const { return state_ == pattern_.size() ? fail_[state_] : state_; }

 private:
  std::string_view pattern_;
  std::span<const std::uint32_t> fail_;
  std::size_t state_ = 0;
};

bool holds(std::string_view text, std::string_view part) {
  return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

// The views a text is searched in: its bytes, and the bytes its escapes spell when it has any.
struct TextViews {
  explicit TextViews(std::string_view text)
      : raw(JsonSpelling::verbatim(text)), decoded(JsonSpelling::decoded(text)) {}

  // False when no view holds the pattern's first `length` bytes: nothing of it can be found
  // then. A search for a few bytes (glibc's, linear whatever the text), so that secrets a text
  // does not touch cost little.
  bool may_hold(std::string_view pattern, std::size_t length) const {
    const std::string_view head = pattern.substr(0, length);
    return holds(raw.bytes(), head) || (decoded && holds(decoded->bytes(), head));
  }

  JsonSpelling raw;
  std::optional<JsonSpelling> decoded;
};

// The candidate cuts one cut mark stands for: offsets `first` to `last`, ascending.
struct CutRun {
  std::size_t first;
  std::size_t last;
};

// The cuts of a text in order, found as they are read, never gathered: each run of three or
// more "." (when `marks` says the text may carry them), then the end.
class CutRuns {
 public:
  CutRuns(std::string_view text, bool marks)
      : text_(text), pos_(marks ? text.find('.') : std::string_view::npos) {}

  std::optional<CutRun> next() {
    while (pos_ != std::string_view::npos) {
      std::size_t end = pos_;
      while (end < text_.size() && text_[end] == '.') ++end;
      const std::size_t begin = pos_;
      pos_ = text_.find('.', end);
      if (end - begin >= 3) return CutRun{begin, end - 3};
    }
    if (ended_) return std::nullopt;
    ended_ = true;
    return CutRun{text_.size(), text_.size()};
  }

 private:
  std::string_view text_;
  std::size_t pos_;
  bool ended_ = false;
};

// One secret's leading part sought in one view up to each cut in turn (ascending): where the
// view's bytes before the cut end with kMaskedSecretStartBytes or more of it (not the whole
// secret), the offset in the text where that part begins.
class StartScan {
 public:
  StartScan(const JsonSpelling& view, std::string_view part, std::span<const std::uint32_t> fail)
      : view_(view), scan_(part, fail) {}

  std::size_t start_before(std::size_t cut) {
    while (consumed_ < view_.size() && view_.source_end(consumed_) <= cut)
      scan_.feed(view_.byte(consumed_++));
    const std::size_t length = scan_.start_length();
    return length >= kMaskedSecretStartBytes ? view_.source_begin(consumed_ - length) : kNone;
  }

 private:
  const JsonSpelling& view_;
  PatternScan scan_;
  std::size_t consumed_ = 0;
};

// Every view's scan of one secret's leading part.
struct SecretStarts {
  std::vector<std::uint32_t> fail;
  std::vector<StartScan> cuts;      // at each cut: the text, and what its escapes spell
  std::optional<StartScan> escape;  // what the escapes spell, before an escape a cut interrupts
};

// What one run masks: from the earliest start of a secret's leading part found before one of
// its cuts up to the last such cut. Between two cuts of a run stand only "."s.
struct RunMask {
  std::size_t begin = kNone;
  std::size_t end = 0;

  void add(std::size_t start, std::size_t cut) {
    if (start == kNone) return;
    begin = std::min(begin, start);
    end = std::max(end, cut);
  }
};

// The text with the part before each cut masked where it is a secret's start. One pass over
// the text for each secret that may occur in it, and memory for the masks found only.
std::string mask_before_cuts(std::string_view text, bool marks, const SecretList& secrets) {
  if (secrets.empty()) return std::string(text);
  const TextViews views(text);
  std::vector<SecretStarts> scans;  // the scans hold views of the tables: no reallocation
  scans.reserve(secrets.ordered().size());
  for (std::string_view secret : secrets.ordered()) {
    if (secret.size() <= kMaskedSecretStartBytes) continue;
    if (!views.may_hold(secret, kMaskedSecretStartBytes)) continue;
    // No view is longer than the text: a longer part could never be seen whole.
    const std::string_view part = secret.substr(0, std::min(secret.size(), text.size() + 1));
    SecretStarts& starts = scans.emplace_back();
    starts.fail = failure_table(part);
    starts.cuts.reserve(2);
    starts.cuts.emplace_back(views.raw, part, starts.fail);
    if (views.decoded) {
      starts.cuts.emplace_back(*views.decoded, part, starts.fail);
      starts.escape.emplace(*views.decoded, part, starts.fail);
    }
  }
  if (scans.empty()) return std::string(text);
  // Runs are apart and ascending, and so are the ends of their masks; a mask that reaches
  // back over earlier ones swallows them.
  std::vector<Range> ranges;
  CutRuns runs(text, marks);
  for (auto run = runs.next(); run; run = runs.next()) {
    RunMask mask;
    // A cut inside an escape leaves its first bytes ("\u00"): the part before them counts.
    // Only a run's first cut can stand inside one; the others follow a ".".
    const auto escape = views.decoded ? open_escape_before(text, run->first) : std::nullopt;
    for (SecretStarts& starts : scans) {
      for (std::size_t cut = run->first; cut <= run->last; ++cut)
        for (StartScan& scan : starts.cuts) mask.add(scan.start_before(cut), cut);
      if (escape) mask.add(starts.escape->start_before(*escape), run->first);
    }
    if (mask.begin >= mask.end) continue;
    std::size_t begin = mask.begin;
    while (!ranges.empty() && ranges.back().second > begin) {
      begin = std::min(begin, ranges.back().first);
      ranges.pop_back();
    }
    ranges.emplace_back(begin, mask.end);
  }
  return ranges.empty() ? std::string(text) : with_markers(text, ranges);
}

}  // namespace

SecretList::SecretList(std::span<const std::string_view> secrets) {
  for (std::string_view secret : secrets)
    if (!secret.empty()) ordered_.push_back(secret);
  std::sort(ordered_.begin(), ordered_.end(), [](std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
}

std::string redact_secrets(std::string_view text, const SecretList& secrets) {
  if (secrets.empty()) return std::string(text);
  const TextViews views(text);
  MarkedRanges marked;
  bool any = false;
  for (std::string_view secret : secrets.ordered()) {
    if (secret.size() > text.size()) continue;
    if (!views.may_hold(secret, kMaskedSecretStartBytes)) continue;
    const auto fail = failure_table(secret);
    for (const JsonSpelling* view : {&views.raw, views.decoded ? &*views.decoded : nullptr}) {
      if (!view) continue;
      PatternScan scan(secret, fail);
      for (std::size_t index = 0; index < view->size(); ++index) {
        if (scan.feed(view->byte(index)) != secret.size()) continue;
        const std::size_t begin = view->source_begin(index + 1 - secret.size());
        const std::size_t end = view->source_end(index);
        if (marked.overlaps(begin, end)) {
          scan.overlap();
          continue;
        }
        marked.add(begin, end);
        any = true;
        scan.restart();
      }
    }
  }
  return any ? marked.apply(text) : std::string(text);
}

std::string redact_secrets(std::string_view text, std::span<const std::string_view> secrets) {
  return redact_secrets(text, SecretList(secrets));
}

bool mask_secret_start_at_end(std::string& head, std::span<const std::string_view> secrets) {
  std::string masked = mask_before_cuts(head, false, SecretList(secrets));
  if (masked == head) return false;
  head = std::move(masked);
  return true;
}

std::string mask_cut_secrets(std::string_view text, const SecretList& secrets) {
  return mask_before_cuts(text, true, secrets);
}

std::string mask_cut_secrets(std::string_view text, std::span<const std::string_view> secrets) {
  return mask_cut_secrets(text, SecretList(secrets));
}

std::string clean_secrets(std::string_view text, const SecretList& secrets) {
  if (secrets.empty()) return std::string(text);
  return mask_cut_secrets(redact_secrets(text, secrets), secrets);
}

std::string clean_secrets(std::string_view text, std::span<const std::string_view> secrets) {
  return clean_secrets(text, SecretList(secrets));
}

std::string bounded_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(text.substr(0, base::text::utf8_prefix_length(text, max_bytes)));
  out += "...";
  return out;
}

std::string bounded_clean(std::string_view text, std::size_t max_bytes, const SecretList& secrets) {
  if (text.size() <= max_bytes) return clean_secrets(text, secrets);
  return clean_secrets(bounded_text(text, max_bytes), secrets);
}

}  // namespace orvane::cortex::service::ai_runtime
