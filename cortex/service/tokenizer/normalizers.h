#pragma once

// Normalizers of the definition format. Each rewrites one piece in place.

#include "service/tokenizer/piece.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

namespace orvane::cortex::service::tokenizer {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(Piece& piece) const = 0;
};

// Builds the normalizer a definition describes; throws LoadError naming `where`
// on an unknown type or a malformed field.
std::unique_ptr<Normalizer> make_normalizer(const nlohmann::json& definition,
                                            std::string_view where);

}  // namespace orvane::cortex::service::tokenizer
