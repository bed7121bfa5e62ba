/*
 * Gives added tokens their ids and cuts text into pieces around them. The constructor settles the
 * ids first, then compiles two tries, one from raw contents and one from contents run through the
 * normalizer. Both public split methods share one scan and differ only in the trie they hand to
 * it. Matches become pieces carrying a token id, and the text between them is passed on without
 * one. The tables are filled at construction, and splitting only reads them.
 */
#include "service/tokenizer/added_vocabulary.h"

#include "base/unicode_text.h"

#include "service/tokenizer/model.h"
#include "service/tokenizer/normalizers.h"
#include "service/tokenizer/unicode.h"
#include "service/tokenizer/utf8.h"

#include <algorithm>
#include <unordered_set>

namespace orvane::cortex::service::tokenizer {
namespace {

// Past a token's end, single_word reads the next character.
constexpr std::size_t kNextCharacter = 4;

// Needs non-empty text; split calls it only when something precedes the match.
char32_t last_char(std::string_view text) {
  const std::size_t start = base::text::utf8_previous_char_start(text, text.size());
  std::size_t length = 0;
  return utf8::decode(text, start, length);
}

// Offset where the white space that starts at `begin` ends.
std::size_t whitespace_end_after(std::string_view text, std::size_t begin) {
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!unicode::is_whitespace(utf8::decode(text, begin, length))) break;
    begin += length;
  }
  return begin;
}

}  // namespace

AddedVocabulary::AddedVocabulary(const std::vector<AddedToken>& tokens, const Model& model,
                                 const Normalizer* normalizer) {
  // Special tokens are listed first when searching, then the others, each in given order.
  std::vector<const AddedToken*> special;
  std::unordered_set<std::string> special_contents;
  // Special tokens are gathered first because a trie keeps the first of equal keys: when two
  // contents normalize to the same pattern, the special one wins.
  for (const AddedToken& token : tokens) {
    if (token.special && !token.content.empty() && special_contents.insert(token.content).second) {
      special.push_back(&token);
    }
  }
  std::vector<const AddedToken*> plain;
  std::optional<std::uint32_t> highest;
  for (const AddedToken& token : tokens) {
    // A repeated content keeps the id and options of its first occurrence.
    if (token.content.empty() || ids_.count(token.content)) continue;
    std::uint32_t id;
    if (const auto existing = model.token_to_id(token.content)) {
      id = *existing;
    } else {
      // After the vocabulary, or after the highest added id when that is already past it.
      const auto vocab_size = static_cast<std::uint32_t>(model.vocab_size());
      id = vocab_size;
      // With 100 vocabulary entries, two new tokens get 100 and 101. If an earlier added token has
      // model id 150, the next new one gets 151, whereas an earlier id of 5 leaves it at 100.
      if (highest && (*highest >= vocab_size || vocab_size == 0)) id = *highest + 1;
    }
    ids_[token.content] = id;
    highest = std::max(highest.value_or(id), id);
    tokens_by_id_[id] = token;
    if (!special_contents.count(token.content)) plain.push_back(&token);
  }

  std::vector<std::pair<std::string_view, std::uint32_t>> original_keys;
  std::vector<std::string> normalized_patterns;
  std::vector<std::uint32_t> normalized_ids;
  for (const auto* list : {&special, &plain}) {
    for (const AddedToken* token : *list) {
      const std::uint32_t id = ids_.at(token->content);
      // The options the search applies are those of the token that took the id.
      const bool lstrip = tokens_by_id_.at(id).lstrip;
      if (!token->normalized) {
        original_keys.emplace_back(token->content, id);
        // A UTF-8 character takes at most four bytes, so a 5-byte token gives a reach of 9.
        original_reach_ = std::max(original_reach_, token->content.size() + kNextCharacter);
        strips_left_in_original_ = strips_left_in_original_ || lstrip;
        continue;
      }
      Piece pattern;
      pattern.text = token->content;
      if (normalizer) normalizer->normalize(pattern);
      normalized_reach_ = std::max(normalized_reach_, pattern.text.size() + kNextCharacter);
      strips_left_in_normalized_ = strips_left_in_normalized_ || lstrip;
      normalized_patterns.push_back(std::move(pattern.text));
      normalized_ids.push_back(id);
    }
  }
  original_.build(std::move(original_keys));
  std::vector<std::pair<std::string_view, std::uint32_t>> normalized_keys;
  // Views are taken only after normalized_patterns has stopped growing, since a reallocation would
  // move short strings and leave earlier views dangling.
  for (std::size_t i = 0; i < normalized_patterns.size(); ++i) {
    normalized_keys.emplace_back(normalized_patterns[i], normalized_ids[i]);
  }
  normalized_.build(std::move(normalized_keys));
}

std::optional<std::uint32_t> AddedVocabulary::id_of(std::string_view content) const {
  const auto it = ids_.find(std::string(content));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void AddedVocabulary::split_original(Piece&& piece, std::vector<Piece>& out) const {
  split(std::move(piece), original_, out);
}

void AddedVocabulary::split_normalized(Piece&& piece, std::vector<Piece>& out) const {
  split(std::move(piece), normalized_, out);
}

void AddedVocabulary::split(Piece&& piece, const ByteTrie& trie, std::vector<Piece>& out) const {
  const std::string_view text = piece.text;
  if (trie.empty() || text.empty()) {
    if (!text.empty()) out.push_back(std::move(piece));
    return;
  }
  struct Found {
    std::size_t begin, end;
    std::uint32_t id;
  };
  std::vector<Found> found;
  std::size_t consumed = 0;  // end of the previous accepted match
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t match_end = 0;
    std::uint32_t id = 0;
    // Ends arrive shortest first, so the last call leaves the longest match: with tokens "ab" and
    // "abc", the text "abcd" gives end 3.
    trie.for_each_prefix(text, at, [&](std::size_t end, std::uint32_t value) {
      match_end = end;
      id = value;
    });
    if (match_end == 0) {
      ++at;
      continue;
    }
    std::size_t begin = at;
    std::size_t end = match_end;
    at = match_end;  // the search goes on after this match even when it is discarded below
    const AddedToken& token = tokens_by_id_.at(id);
    // For "cat" in "cats" the s rejects the match and the scan resumes at byte 3; a shorter token
    // with the same start is not tried.
    if (token.single_word) {
      const bool word_before = begin > 0 && unicode::is_word_char(last_char(text.substr(0, begin)));
      std::size_t length = 0;
      const bool word_after =
          end < text.size() && unicode::is_word_char(utf8::decode(text, end, length));
      if (word_before || word_after) continue;
    }
    // The limit keeps this token from taking back white space that the previous match already
    // covers.
    if (token.lstrip) begin = std::max(unicode::whitespace_start_before(text, begin), consumed);
    if (token.rstrip) end = whitespace_end_after(text, end);
    // After a right-stripping "A" in "A  B", consumed is 3. A one-space token with lstrip then
    // matches at [1, 2) and its begin is raised to 3; this brings it back to 2, so the range is
    // empty and not reversed.
    begin = std::min(begin, end);
    // Stripped white space may overlap a following match; that match is still taken.
    found.push_back({begin, end, id});
    consumed = end;
  }
  if (found.empty()) {
    out.push_back(std::move(piece));
    return;
  }
  std::size_t previous = 0;
  for (const Found& f : found) {
    // For "hi<s>yo" with token "<s>", the pieces are [0, 2), [2, 5) with the id, and [5, 7).
    if (previous < f.begin) out.push_back(piece.slice(previous, f.begin));
    Piece token = piece.slice(f.begin, f.end);
    token.token = f.id;
    out.push_back(std::move(token));
    previous = f.end;
  }
  if (previous < text.size()) out.push_back(piece.slice(previous, text.size()));
}

}  // namespace orvane::cortex::service::tokenizer
