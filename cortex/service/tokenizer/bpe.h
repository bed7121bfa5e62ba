#pragma once

// Byte-pair encoding model: a word starts as one symbol per character (with the optional
// continuing-subword prefix and end-of-word suffix), unknown characters fall back to byte
// tokens or the unknown token, and ranked merges join neighbouring symbols, lowest rank
// first and leftmost first among equals.

#include "service/tokenizer/definition_reader.h"
#include "service/tokenizer/model.h"
#include "service/tokenizer/string_id_map.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::cortex::service::tokenizer {

class BpeModel final : public Model {
 public:
  // Throws LoadError on malformed fields or merges naming unknown tokens.
  BpeModel(const nlohmann::json& definition, ModelTables& tables);

  void tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    return vocab_.find(token);
  }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  struct MergeTable;

  void initial_symbols(std::string_view word, std::vector<std::uint32_t>& symbols) const;
  void merge(std::vector<std::uint32_t>& symbols) const;

  StringIdMap vocab_;
  std::shared_ptr<const MergeTable> merges_;
  std::optional<std::string> unk_token_;
  std::string continuing_subword_prefix_;
  std::string end_of_word_suffix_;
  bool fuse_unk_ = false;
  bool byte_fallback_ = false;
  bool ignore_merges_ = false;
  ByteTokenIds byte_ids_;
  std::array<std::optional<std::uint32_t>, 128> ascii_ids_;
};

}  // namespace orvane::cortex::service::tokenizer
