#pragma once

// Tokens added on top of the model's vocabulary (special tokens and the like). They are
// found in the text before anything else: tokens marked not normalized in the original
// text, the others in the normalized text, always the leftmost and then the longest match.

#include "service/tokenizer/byte_trie.h"
#include "service/tokenizer/piece.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane::cortex::service::tokenizer {

class Model;
class Normalizer;

struct AddedToken {
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
  bool special = false;
};

class AddedVocabulary {
 public:
  AddedVocabulary() = default;
  // Registers `tokens` in order. A token already in the model keeps the model's id; the
  // others get ids after the vocabulary. `normalizer` (may be null) gives the form in
  // which normalized tokens are searched.
  AddedVocabulary(const std::vector<AddedToken>& tokens, const Model& model,
                  const Normalizer* normalizer);

  // Splits `piece` around the tokens that are searched in the original text.
  void split_original(Piece&& piece, std::vector<Piece>& out) const;
  // Splits an already normalized `piece` around the normalized tokens.
  void split_normalized(Piece&& piece, std::vector<Piece>& out) const;

  std::optional<std::uint32_t> id_of(std::string_view content) const;

  // How many bytes past a place in the original text, or in a normalized piece, finding the
  // tokens there reads (the longest token and the character after it; 0 without tokens).
  std::size_t original_reach() const { return original_reach_; }
  std::size_t normalized_reach() const { return normalized_reach_; }
  // True when a token searched in the original text takes the white space before it along,
  // however long: what ends in white space may yet lose it to a token.
  bool strips_left_in_original() const { return strips_left_in_original_; }
  // False when a normalized token takes the white space before it along, which a rewrite can
  // make reach anywhere.
  bool acts_locally() const { return !strips_left_in_normalized_; }

 private:
  void split(Piece&& piece, const ByteTrie& trie, std::vector<Piece>& out) const;

  std::unordered_map<std::string, std::uint32_t> ids_;
  std::unordered_map<std::uint32_t, AddedToken> tokens_by_id_;
  ByteTrie original_;
  ByteTrie normalized_;
  std::size_t original_reach_ = 0;
  std::size_t normalized_reach_ = 0;
  bool strips_left_in_original_ = false;
  bool strips_left_in_normalized_ = false;
};

}  // namespace orvane::cortex::service::tokenizer
