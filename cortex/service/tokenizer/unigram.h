#pragma once

// Unigram model: the most probable segmentation of a word into vocabulary pieces (Viterbi
// over the scores), characters without a piece becoming the unknown token (consecutive
// ones fused) or, with byte fallback, byte tokens.

#include "service/tokenizer/byte_trie.h"
#include "service/tokenizer/definition_reader.h"
#include "service/tokenizer/model.h"
#include "service/tokenizer/string_id_map.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::cortex::service::tokenizer {

class UnigramModel final : public Model {
 public:
  UnigramModel(const nlohmann::json& definition, ModelTables& tables);

  void tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override;
  // The best paths to every place a piece may cross the end of `start` share their beginning:
  // whatever follows, the whole word's best path begins so.
  void tokenize_start(std::string_view start, std::vector<std::uint32_t>& ids) const override;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    return ids_.find(token);
  }
  std::size_t vocab_size() const override { return scores_.size(); }

 private:
  // The best path's last piece to one position of a word, and its score.
  struct Best {
    double score = 0.0;
    std::size_t start = 0;
    std::uint32_t id = 0;
    bool reached = false;
  };
  using BestPaths = std::vector<Best>;

  std::vector<double> scores_;
  StringIdMap ids_;
  ByteTrie pieces_;
  // The best path to every position of `word`.
  BestPaths find_best_paths(std::string_view word) const;
  // Appends the ids of the best path to `end`.
  void append_path(std::string_view word, const BestPaths& best, std::size_t end,
                   std::vector<std::uint32_t>& ids) const;

  double min_score_ = 0.0;
  std::size_t longest_piece_ = 4;  // bytes; an unknown character is at most four
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_ = false;
  ByteTokenIds byte_ids_;
};

}  // namespace orvane::cortex::service::tokenizer
