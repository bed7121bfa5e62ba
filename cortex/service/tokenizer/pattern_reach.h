#pragma once

// How far past its start a regular expression's match is decided, for the patterns whose
// matches are decided near where they start. A long text's start is read alone only when every
// rewrite and split of its definition is decided so (tokenizer.h, encode_start).

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvane::cortex::service::tokenizer {

// The most characters past a match's start that deciding the match reads, other than the run
// its last item repeats (which the match takes whole, reading one character past it), for a
// pattern of alternatives that are sequences of single characters, classes, escapes and the
// anchors ^ $ \b \B \A \z \Z, each repeated a bounded number of times except the last item
// of an alternative. Nothing for any other pattern (groups, look-arounds, back-references,
// a repeat with more after it, such as `"[^"]*"`, whose match may depend on the whole text).
std::optional<std::size_t> local_match_reach(std::string_view pattern);

// The offset just past the bracketed class that opens at `open` (nested classes, escapes and
// [:name:] included), or npos when it does not close.
std::size_t class_end(std::string_view pattern, std::size_t open);

// The bytes that a reach of `characters`, and the character read after it, span at most.
inline constexpr std::size_t reach_bytes(std::size_t characters) { return 4 * (characters + 1); }

}  // namespace orvane::cortex::service::tokenizer
