/*
 * Splits a word into the vocabulary pieces whose scores add up highest. The constructor turns the
 * score table into an id map, a trie of pieces and a score list indexed by id. Encoding then runs
 * in two passes: find_best_paths() goes forward and records the best last piece for each position
 * it reaches, and append_path() walks back from an end position and emits the ids in text order.
 * tokenize_start() uses the same passes on the beginning of a word, but emits only what no
 * continuation can change.
 */
#include "service/tokenizer/unigram.h"

#include "service/tokenizer/errors.h"
#include "service/tokenizer/json_fields.h"
#include "service/tokenizer/utf8.h"

#include <algorithm>
#include <limits>

namespace orvane::cortex::service::tokenizer {
namespace {

using fields::Json;

// Score given to an unknown character: well below every piece.
constexpr double kUnknownPenalty = 10.0;

}  // namespace

UnigramModel::UnigramModel(const Json& definition, ModelTables& tables) {
  const std::string where = "model";
  if (tables.vocab_form != ModelTables::VocabForm::Scores) {
    const bool missing =
        tables.vocab_form == ModelTables::VocabForm::Absent && !fields::find(definition, "vocab");
    fields::fail(where,
                 missing ? "missing field \"vocab\"" : "vocab must list [token, score] pairs");
  }
  const auto& pieces = tables.vocab_scores;
  if (const auto unk = fields::optional_unsigned(definition, "unk_id", where)) {
    if (pieces.empty()) fields::fail(where, "vocabulary is empty but unk_id is set");
    if (*unk >= pieces.size()) fields::fail(where + ".unk_id", "is not an index of the vocabulary");
    unk_id_ = static_cast<std::uint32_t>(*unk);
  }
  // Ids are indexes held in 32 bits. This also covers the cast of unk_id above: an index too big
  // for it needs a vocabulary that is refused here.
  if (pieces.size() > std::numeric_limits<std::uint32_t>::max())
    fields::fail(where + ".vocab", "is too large");
  byte_fallback_ = fields::bool_or(definition, "byte_fallback", where, false);

  scores_.reserve(pieces.size());
  ids_.reserve(pieces.size());
  // An empty vocabulary leaves infinity here, but it cannot have an unk_id, so no unknown
  // character is scored from it.
  min_score_ = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    ids_.assign(pieces[i].first, static_cast<std::uint32_t>(i));
    scores_.push_back(pieces[i].second);
    min_score_ = std::min(min_score_, pieces[i].second);
  }
  // `pieces` refers to this table and is empty from here on, so the trie's keys below come from
  // ids_.
  tables.vocab_scores.clear();
  tables.vocab_scores.shrink_to_fit();
  byte_ids_ = find_byte_tokens(ids_);
  std::vector<std::pair<std::string_view, std::uint32_t>> keys;
  keys.reserve(ids_.size());
  ids_.for_each([&](std::string_view key, std::uint32_t id) {
    keys.emplace_back(key, id);
    longest_piece_ = std::max(longest_piece_, key.size());
  });
  pieces_.build(std::move(keys));
}

void UnigramModel::tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const {
  append_path(word, find_best_paths(word), word.size(), ids);
}

void UnigramModel::tokenize_start(std::string_view start, std::vector<std::uint32_t>& ids) const {
  const std::size_t size = start.size();
  // Appends nothing for a start this short; the caller has to read more or take the word whole.
  if (size <= longest_piece_) return;
  const BestPaths best = find_best_paths(start);
  // The whole word's path has a position within the last longest_piece_ bytes of `start` (a
  // piece across its end begins there), and the path to that position is the best one to it.
  // Where the paths to all such positions meet, the whole word's path is decided up to there.
  thread_local std::vector<bool> on_path;
  on_path.assign(size + 1, false);
  for (std::size_t at = size;; at = best[at].start) {
    on_path[at] = true;
    if (at == 0) break;
  }
  std::size_t decided = size;
  // With size 20 and a longest piece of 6 bytes this tries 15 to 19: a piece from 14 ends at 20 at
  // the latest and crosses nothing. Position 20 itself is the path marked above.
  for (std::size_t end = size - longest_piece_ + 1; end < size; ++end) {
    if (!best[end].reached) continue;
    std::size_t at = end;
    while (!on_path[at]) at = best[at].start;
    // Position 0 is marked, so the walk back ends there at the latest. From a meeting point
    // backwards both paths are the same, hence the smallest one holds for all of them.
    decided = std::min(decided, at);
  }
  // Unknown pieces fuse with the next one: a run of them may go on.
  while (decided > 0 && unk_id_ && best[decided].id == *unk_id_) decided = best[decided].start;
  // append_path() picks the ids of an unknown run from its whole text, so a run cut short could
  // give different ones. A run that reaches back to 0 leaves nothing to append.
  if (decided > 0) append_path(start, best, decided, ids);
}

// `word` must be UTF-8 ending on a character boundary, as character lengths index `best`. Each
// step makes the position after its character reachable, so best[start] is final when the loop
// gets there.
UnigramModel::BestPaths UnigramModel::find_best_paths(std::string_view word) const {
  const std::size_t size = word.size();
  BestPaths best(size + 1);
  const double unknown_score = min_score_ - kUnknownPenalty;

  std::size_t start = 0;
  while (start < size) {
    const double score_here = best[start].score;
    const std::size_t char_length = utf8::sequence_length(static_cast<unsigned char>(word[start]));
    bool single_char_piece = false;
    pieces_.for_each_prefix(word, start, [&](std::size_t end, std::uint32_t id) {
      const double candidate = scores_[id] + score_here;
      Best& target = best[end];
      // For "ab" with a = -1, b = -2 and ab = -2.5, position 2 first gets -2.5 from 0, and -3 by
      // way of "a" does not replace it. On a tie the earlier start stays, which is the longer last
      // piece.
      if (!target.reached || candidate > target.score) target = {candidate, start, id, true};
      if (end - start == char_length) single_char_piece = true;
    });
    // Applies even if a longer piece starts here, since the next position must be reachable;
    // without an unk_id the text is refused in that case too.
    if (!single_char_piece) {
      if (!unk_id_)
        throw EncodeError("the text holds an unknown character and the model has no unk_id");
      Best& target = best[start + char_length];
      const double candidate = unknown_score + score_here;
      if (!target.reached || candidate > target.score) target = {candidate, start, *unk_id_, true};
    }
    start += char_length;
  }
  return best;
}

void UnigramModel::append_path(std::string_view word, const BestPaths& best, std::size_t end,
                               std::vector<std::uint32_t>& ids) const {
  // Walk back along the best path; consecutive unknown pieces fuse into one.
  struct Segment {
    std::size_t begin, end;
    std::uint32_t id;
    bool unknown;
  };
  thread_local std::vector<Segment> segments;
  segments.clear();
  while (end > 0) {
    const Best& node = best[end];
    // Only the id is compared, so text that spells the unknown token's own piece counts as unknown
    // and fuses with its neighbours.
    const bool unknown = unk_id_ && node.id == *unk_id_;
    if (unknown && !segments.empty() && segments.back().unknown) {
      // The walk goes backwards, so the run grows to the left: unknowns at [2,3) and then [1,2)
      // become [1,3).
      segments.back().begin = node.start;
    } else {
      segments.push_back({node.start, end, node.id, unknown});
    }
    end = node.start;
  }
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    if (!it->unknown) {
      ids.push_back(it->id);
      continue;
    }
    const std::string_view text = word.substr(it->begin, it->end - it->begin);
    if (const auto id = ids_.find(text)) {
      ids.push_back(*id);
      continue;
    }
    if (byte_fallback_ && append_byte_tokens(byte_ids_, text, ids)) continue;
    // Reached once per run, not per character; unk_id_ is set here because a segment is unknown
    // only with one.
    ids.push_back(*unk_id_);
  }
}

}  // namespace orvane::cortex::service::tokenizer
