/*
 * Cuts and rewrites pieces while keeping, for a tracked piece, one origin per byte of text.
 * Splitting turns match runs into spans and copies each kept span out with slice; replacing feeds
 * the runs through a PieceWriter, which gathers text and origins in its own buffers and puts them
 * into the target at commit. Untracked pieces take the same paths without the origin work.
 */
#include "service/tokenizer/piece.h"

#include <algorithm>

namespace orvane::cortex::service::tokenizer {

Piece Piece::slice(std::size_t begin, std::size_t end) const {
  Piece out;
  out.text.assign(text, begin, end - begin);
  out.tracked = tracked;
  if (tracked) {
    out.origin.assign(origin.begin() + static_cast<std::ptrdiff_t>(begin),
                      origin.begin() + static_cast<std::ptrdiff_t>(end));
    // An empty slice has no byte to take a start from, so it keeps that of the whole piece.
    out.original_start = begin < end ? origin[begin] : original_start;
  }
  return out;
}

PieceWriter::PieceWriter(const Piece& source) : source_(source), tracked_(source.tracked) {
  text_.reserve(source.text.size() + 8);
  if (tracked_) origin_.reserve(source.text.size() + 8);
}

void PieceWriter::append(std::string_view bytes, std::uint32_t origin) {
  text_.append(bytes);
  if (tracked_) origin_.insert(origin_.end(), bytes.size(), origin);
}

// One character may encode to several bytes, and each gets the same origin, so the count is taken
// from how much the text grew.
void PieceWriter::append(char32_t cp, std::uint32_t origin) {
  const std::size_t before = text_.size();
  utf8::append(text_, cp);
  if (tracked_) origin_.insert(origin_.end(), text_.size() - before, origin);
}

void PieceWriter::append_range(const Piece& source, std::size_t begin, std::size_t end) {
  text_.append(source.text, begin, end - begin);
  if (tracked_) {
    origin_.insert(origin_.end(), source.origin.begin() + static_cast<std::ptrdiff_t>(begin),
                   source.origin.begin() + static_cast<std::ptrdiff_t>(end));
  }
}

// Writes one output character and moves the source cursor by what it replaces: a positive `change`
// consumes nothing, 0 consumes one character, and -n consumes n + 1. For "e" at origin 5 and a
// two-byte accent at 6 and 7, emitting "é" with -1 gives both its bytes origin 5 and leaves the
// cursor at 3. Calls must follow source order, as the cursor never goes back.
void PieceWriter::emit(char32_t cp, int change) {
  if (!tracked_) {
    utf8::append(text_, cp);
    return;
  }
  const std::string& source = source_.text;
  std::uint32_t origin;
  if (change > 0 || cursor_ >= source.size()) {
    // An inserted character takes the origin of the last consumed byte, or the piece's start when
    // nothing has been consumed yet.
    origin =
        cursor_ > 0 ? source_.origin[std::min(cursor_, source.size()) - 1] : source_.original_start;
  } else {
    origin = source_.origin[cursor_];
    for (int consumed = 0; consumed < 1 - change && cursor_ < source.size(); ++consumed) {
      cursor_ += utf8::sequence_length(static_cast<unsigned char>(source[cursor_]));
    }
  }
  append(cp, origin);
}

// Moves the buffers out, so a writer serves one commit. The target may be the source itself once
// all reading from it is done, as in replace_matches; its original_start is left alone.
void PieceWriter::commit(Piece& target) {
  target.text = std::move(text_);
  if (tracked_) target.origin = std::move(origin_);
}

// Appends to `out` without clearing it. With "a--b" and each "-" a match of its own, Isolated
// gives a, -, -, b; Removed gives a, b; Contiguous gives a, --, b; MergedWithPrevious gives a-, -,
// b; MergedWithNext gives a, -, -b.
void split_piece(const Piece& piece, const MatchRuns& runs, SplitBehaviour behaviour,
                 std::vector<Piece>& out) {
  // (begin, end, keep) after applying the behaviour
  struct Span {
    std::size_t begin, end;
    bool keep;
  };
  std::vector<Span> spans;
  spans.reserve(runs.size());
  switch (behaviour) {
    case SplitBehaviour::Isolated:
      for (const auto& r : runs) spans.push_back({r.begin, r.end, true});
      break;
    case SplitBehaviour::Removed:
      for (const auto& r : runs) spans.push_back({r.begin, r.end, !r.is_match});
      break;
    case SplitBehaviour::Contiguous: {
      bool previous = false;
      for (const auto& r : runs) {
        if (r.is_match == previous && !spans.empty()) {
          spans.back().end = r.end;
        } else {
          spans.push_back({r.begin, r.end, true});
        }
        previous = r.is_match;
      }
      break;
    }
    case SplitBehaviour::MergedWithPrevious: {
      bool previous = false;
      for (const auto& r : runs) {
        // Only the first of several adjacent matches joins the span before it; a match with
        // nothing before it starts its own.
        if (r.is_match && !previous && !spans.empty()) {
          spans.back().end = r.end;
        } else {
          spans.push_back({r.begin, r.end, true});
        }
        previous = r.is_match;
      }
      break;
    }
    case SplitBehaviour::MergedWithNext: {
      bool previous = false;
      for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        if (it->is_match && !previous && !spans.empty()) {
          spans.back().begin = it->begin;
        } else {
          spans.push_back({it->begin, it->end, true});
        }
        previous = it->is_match;
      }
      // The runs were walked from the back so that a match could join the span after it; the
      // pieces must still come out in text order.
      std::reverse(spans.begin(), spans.end());
      break;
    }
  }
  for (const auto& s : spans) {
    // Empty matches make empty spans, which are dropped here.
    if (s.keep && s.begin < s.end) out.push_back(piece.slice(s.begin, s.end));
  }
}

void replace_matches(Piece& piece, const MatchRuns& runs, std::string_view content) {
  PieceWriter writer(piece);
  for (const auto& r : runs) {
    if (!r.is_match) {
      writer.append_range(piece, r.begin, r.end);
      continue;
    }
    // Replacement text takes the origin of the last replaced byte (or, for an empty match
    // at the very front, the start of the piece).
    const std::uint32_t origin = r.end > 0 ? piece.origin_at(r.end - 1) : piece.original_start;
    writer.append(content, origin);
  }
  writer.commit(piece);
}

void prepend(Piece& piece, std::string_view prefix) {
  // Empty text stays empty, and origin[0] below needs a first byte to exist.
  if (piece.text.empty()) return;
  piece.text.insert(0, prefix);
  if (piece.tracked) piece.origin.insert(piece.origin.begin(), prefix.size(), piece.origin[0]);
}

// Returns runs that cover the text in order without gaps, with matches that do not overlap: "aa"
// in "aaa" gives a match at 0 to 2 and a plain run at 2 to 3. Empty text still yields one empty
// plain run.
MatchRuns match_string(std::string_view text, std::string_view needle) {
  MatchRuns runs;
  if (text.empty()) {
    runs.push_back({0, 0, false});
    return runs;
  }
  std::size_t last = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    if (last < at) runs.push_back({last, at, false});
    runs.push_back({at, at + needle.size(), true});
    last = at + needle.size();
  }
  if (last < text.size()) runs.push_back({last, text.size(), false});
  return runs;
}

}  // namespace orvane::cortex::service::tokenizer
