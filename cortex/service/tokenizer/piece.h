#pragma once

// A piece of the text being encoded: its current (normalized) content and where it came
// from in the original text. Normalizers rewrite pieces, pre-tokenizers split them, and
// the model turns each remaining piece into ids. A piece that matched an added token
// carries that token's id and is left alone by every later step.
//
// Where a piece starts in the original text matters to one rule (the Metaspace "first"
// prepend scheme), so per-byte origins are kept only when the tokenizer needs them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::tokenizer {

struct Piece {
  std::string text;
  // When `tracked`: for each byte of `text`, the original byte offset of the character it
  // came from. Empty otherwise.
  std::vector<std::uint32_t> origin;
  // Original offset at which the piece starts; inserted text at the very front maps here.
  std::uint32_t original_start = 0;
  bool tracked = false;
  std::optional<std::uint32_t> token;

  std::uint32_t origin_at(std::size_t byte) const { return tracked ? origin[byte] : 0; }
  // The sub-piece of bytes [begin, end) of `text`.
  Piece slice(std::size_t begin, std::size_t end) const;
};

// Builds the new content of a piece character by character, carrying origins along.
class PieceWriter {
 public:
  explicit PieceWriter(const Piece& source);
  void append(std::string_view bytes, std::uint32_t origin);
  void append(char32_t cp, std::uint32_t origin);
  // Copies bytes [begin, end) of `source` with their own origins.
  void append_range(const Piece& source, std::size_t begin, std::size_t end);
  // Appends `cp` with its origin taken by position, as the definition format records a
  // rewrite: each written character with `change` 0 stands for the next unread source
  // character, a negative change also swallows that many more, and a positive change
  // marks an insertion, which shares the origin of the last character read.
  void emit(char32_t cp, int change);
  // Replaces the content of `target` (the source piece) with what was written.
  void commit(Piece& target);

 private:
  const Piece& source_;
  bool tracked_;
  std::size_t cursor_ = 0;  // bytes of the source read by emit()
  std::string text_;
  std::vector<std::uint32_t> origin_;
};

// One run of a piece's text that a pattern did or did not match.
struct MatchRun {
  std::size_t begin;
  std::size_t end;
  bool is_match;
};
using MatchRuns = std::vector<MatchRun>;

enum class SplitBehaviour { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Runs for every character satisfying `predicate`, each one its own match.
template <class Predicate>
MatchRuns match_chars(std::string_view text, Predicate&& predicate);

// Appends to `out` the non-empty sub-pieces of `piece` that `behaviour` keeps.
void split_piece(const Piece& piece, const MatchRuns& runs, SplitBehaviour behaviour,
                 std::vector<Piece>& out);

// Rewrites `piece` with each match replaced by `content`.
void replace_matches(Piece& piece, const MatchRuns& runs, std::string_view content);

// Inserts `prefix` before the first character; nothing happens to an empty piece.
void prepend(Piece& piece, std::string_view prefix);

// Runs of every occurrence of `needle` (non-empty) in `text`, leftmost first, not overlapping.
MatchRuns match_string(std::string_view text, std::string_view needle);

}  // namespace orvane::cortex::service::tokenizer

#include "service/tokenizer/utf8.h"

namespace orvane::cortex::service::tokenizer {

template <class Predicate>
MatchRuns match_chars(std::string_view text, Predicate&& predicate) {
  MatchRuns runs;
  if (text.empty()) {
    runs.push_back({0, 0, false});
    return runs;
  }
  std::size_t last = 0;
  utf8::for_each_char(text, [&](char32_t cp, std::size_t pos, std::size_t length) {
    if (!predicate(cp)) return;
    if (last < pos) runs.push_back({last, pos, false});
    runs.push_back({pos, pos + length, true});
    last = pos + length;
  });
  if (last < text.size()) runs.push_back({last, text.size(), false});
  return runs;
}

}  // namespace orvane::cortex::service::tokenizer
