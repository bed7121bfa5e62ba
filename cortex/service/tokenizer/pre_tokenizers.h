#pragma once

// Pre-tokenizers of the definition format: they split pieces into the words that the
// model encodes one by one. Pieces that hold an added token are passed through.

#include "service/tokenizer/piece.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::tokenizer {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces `pieces` with their splits, in order; empty splits are dropped.
  virtual void apply(std::vector<Piece>& pieces) const;
  // True when the result can depend on where a piece starts in the original text.
  virtual bool needs_origins() const { return false; }
  // True when a split or rewrite at a place reads at most reach() bytes past it, so that a
  // text's start can be split alone. The default is not known to.
  virtual bool acts_locally() const { return false; }
  virtual std::size_t reach() const { return 0; }
  // apply() to the pieces of a text's start (open_end.h), marking what the rest of the text
  // may change.
  virtual void apply_open(std::vector<Piece>& pieces, std::uint32_t mark) const;

 protected:
  virtual void split(const Piece& piece, std::vector<Piece>& out) const = 0;
};

// Builds the pre-tokenizer a definition describes; throws LoadError naming `where`.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const nlohmann::json& definition,
                                                 std::string_view where);

}  // namespace orvane::cortex::service::tokenizer
