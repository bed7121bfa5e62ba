/*
 * Raises the origins of bytes near a piece's end to a mark, which is how later steps tell them
 * from settled bytes. unsettle_open_ends finds its starting place with boundary_before, and both
 * it and unsettle_from_origin leave the marking to unsettle_from. The two boundary searches only
 * read text.
 */
#include "service/tokenizer/open_end.h"

#include "base/unicode_text.h"

#include "service/tokenizer/unicode.h"
#include "service/tokenizer/utf8.h"

#include <algorithm>

namespace orvane::cortex::service::tokenizer {
namespace {

// The least a step is taken to read past a place: the next character, which tells where a
// run or a word ends.
constexpr std::size_t kNextCharacter = 4;

}  // namespace

std::size_t first_unsettled(const Piece& piece, std::uint32_t mark) {
  const auto at = std::find_if(piece.origin.begin(), piece.origin.end(),
                               [mark](std::uint32_t origin) { return origin >= mark; });
  return static_cast<std::size_t>(at - piece.origin.begin());
}

void unsettle_from(Piece& piece, std::size_t from, std::uint32_t mark) {
  for (std::size_t b = from; b < piece.origin.size(); ++b)
    piece.origin[b] = std::max(piece.origin[b], mark);
  // The piece's start follows its first byte, so it rises only when that byte is marked; an empty
  // piece has no such byte and keeps its start.
  if (from == 0 && !piece.text.empty()) piece.original_start = std::max(piece.original_start, mark);
}

void unsettle_from_origin(Piece& piece, std::uint32_t origin, std::uint32_t mark) {
  const auto at = std::find_if(piece.origin.begin(), piece.origin.end(),
                               [origin](std::uint32_t o) { return o >= origin; });
  // Later bytes are marked too, even where their own origins are below `origin`.
  unsettle_from(piece, static_cast<std::size_t>(at - piece.origin.begin()), mark);
}

std::size_t boundary_before(std::string_view text, std::size_t end, std::size_t reach) {
  return end > reach ? base::text::utf8_prefix_length(text, end - reach) : 0;
}

std::size_t plain_boundary_before(std::string_view text, std::size_t end) {
  std::size_t at = end;
  // Nothing at or after `end` is looked at, so a non-zero `end` is not itself returned: "ab" with
  // end 2 gives 1.
  bool plain_after = false;
  while (at > 0) {
    const std::size_t start = base::text::utf8_previous_char_start(text, at);
    std::size_t length = 0;
    const bool plain = unicode::is_plain_letter_or_ascii(utf8::decode(text, start, length));
    if (plain && plain_after) return at;
    plain_after = plain;
    at = start;
  }
  return 0;
}

void unsettle_open_ends(std::vector<Piece>& pieces, std::size_t reach, std::uint32_t mark) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Piece& piece = pieces[i];
    if (piece.token) continue;
    // The next piece is not yet visited, so its first origin shows the marks from before this
    // call. Walking backwards would let one open piece open its neighbour in turn.
    const bool open =
        i + 1 == pieces.size() || pieces[i + 1].text.empty() || pieces[i + 1].origin_at(0) >= mark;
    const std::size_t settled_end = open ? piece.text.size() : first_unsettled(piece, mark);
    if (!open && settled_end == piece.text.size()) continue;
    unsettle_from(piece, boundary_before(piece.text, settled_end, std::max(reach, kNextCharacter)),
                  mark);
  }
}

}  // namespace orvane::cortex::service::tokenizer
