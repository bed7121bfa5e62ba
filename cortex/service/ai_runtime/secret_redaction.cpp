#include "service/ai_runtime/secret_redaction.h"

#include "base/unicode_text.h"
#include "service/ai_runtime/json_spelling.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace orvane::cortex::service::ai_runtime {

namespace {

// Ranges of the original text that become one marker each, kept apart and in order.
class MarkedRanges {
 public:
  bool overlaps(std::size_t begin, std::size_t end) const {
    auto after = ranges_.lower_bound(end);
    if (after == ranges_.begin()) return false;
    return std::prev(after)->second > begin;
  }
  // A range that overlaps others swallows them.
  void add_merging(std::size_t begin, std::size_t end) {
    auto it = ranges_.lower_bound(begin);
    if (it != ranges_.begin() && std::prev(it)->second > begin) --it;
    while (it != ranges_.end() && it->first < end) {
      begin = std::min(begin, it->first);
      end = std::max(end, it->second);
      it = ranges_.erase(it);
    }
    ranges_.emplace(begin, end);
  }
  void add(std::size_t begin, std::size_t end) { ranges_.emplace(begin, end); }

  std::string apply(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (const auto& [begin, end] : ranges_) {
      out.append(text.substr(pos, begin - pos));
      out.append(kRedactedMarker);
      pos = end;
    }
    out.append(text.substr(pos));
    return out;
  }
  bool empty() const { return ranges_.empty(); }

 private:
  std::map<std::size_t, std::size_t> ranges_;
};

std::vector<std::string_view> usable(std::span<const std::string_view> secrets) {
  std::vector<std::string_view> out;
  for (std::string_view secret : secrets)
    if (!secret.empty()) out.push_back(secret);
  std::sort(out.begin(), out.end(), [](std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  return out;
}

// KMP failure table: fail[k] is the longest proper border of the secret's first k bytes.
std::vector<std::size_t> failure_table(std::string_view secret) {
  std::vector<std::size_t> fail(secret.size() + 1, 0);
  for (std::size_t i = 1, k = 0; i < secret.size(); ++i) {
    while (k > 0 && secret[i] != secret[k]) k = fail[k];
    if (secret[i] == secret[k]) ++k;
    fail[i + 1] = k;
  }
  return fail;
}

// For each cut (raw offsets, ascending), the start of the longest leading part of `secret`
// (kMaskedSecretStartBytes or more of its bytes, not all) that the view's bytes end with just
// before the cut; one pass over the view.
void mark_starts_before_cuts(const JsonSpelling& view, std::string_view secret,
                             std::span<const std::size_t> cuts, std::vector<std::size_t>& starts) {
  const auto fail = failure_table(secret);
  std::size_t state = 0;
  std::size_t consumed = 0;  // view bytes fed to the automaton
  auto mark_at = [&](std::size_t index) {
    const std::size_t length = state == secret.size() ? fail[state] : state;
    if (length < kMaskedSecretStartBytes) return;
    starts[index] = std::min(starts[index], view.source_begin(consumed - length));
  };
  for (std::size_t index = 0; index < cuts.size(); ++index) {
    const std::size_t cut = cuts[index];
    while (consumed < view.size() && view.source_end(consumed) <= cut) {
      const char byte = view.byte(consumed);
      if (state == secret.size()) state = fail[state];
      while (state > 0 && byte != secret[state]) state = fail[state];
      if (byte == secret[state]) ++state;
      ++consumed;
    }
    mark_at(index);
  }
}

}  // namespace

std::string redact_secrets(std::string_view text, std::vector<std::string_view> secrets) {
  const auto ordered = usable(secrets);
  if (ordered.empty()) return std::string(text);
  const JsonSpelling raw = JsonSpelling::verbatim(text);
  const std::optional<JsonSpelling> decoded = JsonSpelling::decoded(text);
  MarkedRanges marked;
  for (std::string_view secret : ordered) {
    for (const JsonSpelling* view : {&raw, decoded ? &*decoded : nullptr}) {
      if (!view) continue;
      const std::string_view bytes = view->bytes();
      for (std::size_t found = bytes.find(secret); found != std::string_view::npos;
           found = bytes.find(secret, found)) {
        const std::size_t begin = view->source_begin(found);
        const std::size_t end = view->source_end(found + secret.size() - 1);
        if (marked.overlaps(begin, end)) {
          ++found;
          continue;
        }
        marked.add(begin, end);
        found += secret.size();
      }
    }
  }
  return marked.apply(text);
}

std::string mask_secret_starts(std::string_view text, std::span<const std::size_t> cuts,
                               std::span<const std::string_view> secrets) {
  const auto ordered = usable(secrets);
  std::vector<std::size_t> starts(cuts.size(), text.size() + 1);
  const JsonSpelling raw = JsonSpelling::verbatim(text);
  const std::optional<JsonSpelling> decoded = JsonSpelling::decoded(text);
  // A cut inside an escape leaves its first bytes ("\u00"): the part before them counts.
  std::vector<std::size_t> before_escape(cuts.begin(), cuts.end());
  bool cut_escapes = false;
  if (decoded) {
    for (auto& cut : before_escape) {
      if (const auto begin = open_escape_before(text, cut)) {
        cut = *begin;
        cut_escapes = true;
      }
    }
  }
  for (std::string_view secret : ordered) {
    if (secret.size() <= kMaskedSecretStartBytes) continue;
    mark_starts_before_cuts(raw, secret, cuts, starts);
    if (decoded) mark_starts_before_cuts(*decoded, secret, cuts, starts);
    if (cut_escapes) mark_starts_before_cuts(*decoded, secret, before_escape, starts);
  }
  MarkedRanges marked;
  for (std::size_t i = 0; i < cuts.size(); ++i)
    if (starts[i] < cuts[i]) marked.add_merging(starts[i], cuts[i]);
  return marked.empty() ? std::string(text) : marked.apply(text);
}

bool mask_secret_start_at_end(std::string& head, std::span<const std::string_view> secrets) {
  const std::size_t end[] = {head.size()};
  std::string masked = mask_secret_starts(head, end, secrets);
  if (masked == head) return false;
  head = std::move(masked);
  return true;
}

std::string mask_cut_secrets(std::string_view text, std::span<const std::string_view> secrets) {
  constexpr std::string_view kCutMark = "...";
  std::vector<std::size_t> cuts;
  for (std::size_t found = text.find(kCutMark); found != std::string_view::npos;
       found = text.find(kCutMark, found + 1))
    cuts.push_back(found);
  cuts.push_back(text.size());
  return mask_secret_starts(text, cuts, secrets);
}

std::string clean_secrets(std::string_view text, std::span<const std::string_view> secrets) {
  return mask_cut_secrets(redact_secrets(text, {secrets.begin(), secrets.end()}), secrets);
}

std::string bounded_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(text.substr(0, base::text::utf8_prefix_length(text, max_bytes)));
  out += "...";
  return out;
}

}  // namespace orvane::cortex::service::ai_runtime
