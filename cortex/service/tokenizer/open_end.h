#pragma once

// A text's start read alone, as the start of a longer text: every byte of its pieces whose
// words what follows the start may change is marked unsettled, its origin raised to a mark
// past every real origin. The marks only grow towards a piece's end, so a word's unsettled
// bytes are its last ones, and the steps of the definition carry them along with the origins.

#include "service/tokenizer/piece.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::tokenizer {

// The first unsettled byte of `piece` (its size when there is none).
std::size_t first_unsettled(const Piece& piece, std::uint32_t mark);

// Marks bytes [from, end) of `piece` unsettled.
void unsettle_from(Piece& piece, std::size_t from, std::uint32_t mark);

// Marks unsettled every byte from the first whose origin is `origin` or more.
void unsettle_from_origin(Piece& piece, std::uint32_t origin, std::uint32_t mark);

// The last character boundary at least `reach` bytes before `end` (0 when there is none).
std::size_t boundary_before(std::string_view text, std::size_t end, std::size_t reach);

// The last offset before `end` where a plain character follows another (or the text's start):
// no normal form or grapheme joins across it, so text before it is rewritten the same whatever
// follows (unicode::is_plain_letter_or_ascii).
std::size_t plain_boundary_before(std::string_view text, std::size_t end);

// Before a step that splits or rewrites each of `pieces` reading at most `reach` bytes past a
// place: marks what the step's result may read past the settled bytes. A piece's end is open
// when it is the last piece or the next one starts unsettled.
void unsettle_open_ends(std::vector<Piece>& pieces, std::size_t reach, std::uint32_t mark);

}  // namespace orvane::cortex::service::tokenizer
