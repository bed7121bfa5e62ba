#pragma once

// Unicode normalization forms applied to a piece, keeping each character's origin.

#include "service/tokenizer/piece.h"

namespace orvane::cortex::service::tokenizer {

enum class NormalForm { NFC, NFD, NFKC, NFKD };

void apply_normal_form(Piece& piece, NormalForm form);

}  // namespace orvane::cortex::service::tokenizer
