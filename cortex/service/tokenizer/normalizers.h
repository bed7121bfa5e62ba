#pragma once

// Normalizers of the definition format. Each rewrites one piece in place.

#include "service/tokenizer/piece.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace orvane::cortex::service::tokenizer {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(Piece& piece) const = 0;

  // True when the rewrite of a place reads a bounded way past it (settled_before says how
  // far), so that a text's start can be rewritten alone. The default is not known to.
  virtual bool acts_locally() const { return false; }
  // For a normalizer that acts locally: the input bytes before the returned offset are
  // rewritten the same whatever follows `open_from` in a longer text.
  virtual std::size_t settled_before(std::string_view input, std::size_t open_from) const;
  // Rewrites the last piece of a text's start, whose bytes from its first unsettled one
  // (open_end.h) or else from its end may go on otherwise, and marks what the rewrite of
  // those may change.
  virtual void normalize_open(Piece& piece, std::uint32_t mark) const;
};

// Builds the normalizer a definition describes; throws LoadError naming `where`
// on an unknown type or a malformed field.
std::unique_ptr<Normalizer> make_normalizer(const nlohmann::json& definition,
                                            std::string_view where);

}  // namespace orvane::cortex::service::tokenizer
