#pragma once

// Reads the bytes of a tokenizer definition document. The vocabulary and merge lists of
// the model, which make up nearly all of a large definition, are streamed straight into
// compact tables; everything else becomes a small JSON tree.

#include "service/tokenizer/string_id_map.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::cortex::service::tokenizer {

struct ModelTables {
  enum class VocabForm { Absent, Ids, Scores };
  enum class MergesForm { Absent, Lines, Pairs };

  VocabForm vocab_form = VocabForm::Absent;
  StringIdMap vocab_ids;                                     // {"token": id, ...}
  std::vector<std::pair<std::string, double>> vocab_scores;  // [["token", score], ...]

  MergesForm merges_form = MergesForm::Absent;                   // Absent also for an empty list
  bool merges_listed = false;                                    // a merges list was present
  std::vector<std::string> merge_lines;                          // ["a b", ...]
  std::vector<std::pair<std::string, std::string>> merge_pairs;  // [["a", "b"], ...]
};

struct Definition {
  nlohmann::json document;  // the definition without model.vocab and model.merges
  ModelTables tables;
};

// One JSON object, white space around it allowed, nesting at most 128 levels.
// Throws LoadError with the parser's or the checker's message.
Definition read_definition(std::string_view bytes);

}  // namespace orvane::cortex::service::tokenizer
