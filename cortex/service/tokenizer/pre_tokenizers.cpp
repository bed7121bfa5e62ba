/*
 * Splits pieces of text into smaller ones before the model sees them, following a JSON definition.
 * make_pre_tokenizer() builds the splitter, and apply() sends each piece that is not an added
 * token through its split(), which appends results to a shared output list. Most splitters find
 * runs of matching text and leave the cutting to split_piece(); ByteLevel and Metaspace also
 * rewrite the content. Each splitter also tells whether its decisions are local and how many bytes
 * they may look ahead, and apply_open() uses that reach for text whose end is still open.
 */
#include "service/tokenizer/pre_tokenizers.h"

#include "service/tokenizer/errors.h"
#include "service/tokenizer/json_fields.h"
#include "service/tokenizer/open_end.h"
#include "service/tokenizer/pattern_reach.h"
#include "service/tokenizer/regex.h"
#include "service/tokenizer/unicode.h"
#include "service/tokenizer/utf8.h"

#include <array>
#include <optional>
#include <string>

namespace orvane::cortex::service::tokenizer {
namespace {

using fields::Json;

// A pre-tokenizer whose splits read the next character past a place at most.
class CharacterWise : public PreTokenizer {
 public:
  bool acts_locally() const override { return true; }
};

// Splits on a literal string or a regular expression. Exactly one of the two is in use: a null
// regex_ means the literal is searched for.
class Split final : public PreTokenizer {
 public:
  Split(bool is_regex, const std::string& pattern, SplitBehaviour behaviour, bool invert)
      : literal_(is_regex || pattern.empty() ? std::string() : pattern),
        behaviour_(behaviour),
        invert_(invert) {
    // An empty literal matches between characters, which only the regex engine reproduces.
    if (is_regex || pattern.empty()) {
      regex_ = std::make_unique<Regex>(is_regex ? pattern : std::string());
      // When no bound is found for the pattern, reach_ stays empty and acts_locally() answers
      // false.
      if (const auto characters = local_match_reach(is_regex ? pattern : std::string()))
        reach_ = reach_bytes(*characters);
    } else {
      reach_ = literal_.size() + reach_bytes(0);
    }
  }
  bool acts_locally() const override { return reach_.has_value(); }
  // 0 also stands in for a missing bound, so the value has to be read together with
  // acts_locally().
  std::size_t reach() const override { return reach_.value_or(0); }

 protected:
  void split(const Piece& piece, std::vector<Piece>& out) const override {
    MatchRuns runs = regex_ ? regex_->find_runs(piece.text) : match_string(piece.text, literal_);
    // Flipping the flags before the cut makes the behaviour apply to the text between matches. For
    // "a,b" and the pattern ",", the runs "a" and "b" become the matches and "," becomes the gap.
    if (invert_) {
      for (auto& run : runs) run.is_match = !run.is_match;
    }
    split_piece(piece, runs, behaviour_, out);
  }

 private:
  std::string literal_;
  std::unique_ptr<Regex> regex_;
  SplitBehaviour behaviour_;
  bool invert_;
  std::optional<std::size_t> reach_;  // none when a match may be decided far away
};

// The byte-level alphabet: every byte maps to a printable character.
const std::array<std::string, 256>& byte_alphabet() {
  // Built once on first use and shared afterwards; C++ guarantees that the initialization of a
  // local static is thread-safe.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    int next = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable =
          (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // Printable bytes keep their value as code point; the others are numbered from 256 in byte
      // order. Bytes 0 to 32 are the first 33 of those, so a space (32) becomes 256 + 32 = 288,
      // U+0120. As the two ranges do not overlap, no two bytes share a character.
      const char32_t cp =
          printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + next++);
      utf8::append(t[static_cast<std::size_t>(b)], cp);
    }
    return t;
  }();
  return table;
}

// The alternatives are tried in order, contractions first. In the white space branch, the
// look-ahead leaves the last space to the word after it: "a", two spaces and "b" give "a", " " and
// " b".
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
// Its matches are decided within three characters of their start or one past the run they
// end with; the look-ahead only gives back that run's last character.
constexpr std::size_t kByteLevelReach = reach_bytes(4);

class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, bool use_regex) : add_prefix_space_(add_prefix_space) {
    if (use_regex) regex_ = std::make_unique<Regex>(kByteLevelPattern);
  }
  bool acts_locally() const override { return true; }
  std::size_t reach() const override { return kByteLevelReach; }

 protected:
  void split(const Piece& piece, std::vector<Piece>& out) const override {
    // `out` already holds the results of earlier pieces. Remembering its size limits the rewrite
    // to the new words; mapping a finished word again would encode its alphabet characters a
    // second time.
    const std::size_t first = out.size();
    // front() requires non-empty text, so this method must not be handed an empty piece.
    if (add_prefix_space_ && piece.text.front() != ' ') {
      Piece spaced = piece;
      prepend(spaced, " ");
      split_words(spaced, out);
    } else {
      split_words(piece, out);
    }
    const auto& alphabet = byte_alphabet();
    for (std::size_t i = first; i < out.size(); ++i) {
      Piece& word = out[i];
      PieceWriter writer(word);
      utf8::for_each_char(word.text, [&](char32_t, std::size_t pos, std::size_t length) {
        // Every byte of a character takes the character's origin.
        const std::uint32_t origin = word.origin_at(pos);
        // "é" is the bytes C3 A9 and becomes the two characters U+00C3 and U+00A9, both with the
        // origin of "é". The cast to unsigned char keeps bytes from 0x80 up from turning into
        // negative indexes where char is signed.
        for (std::size_t b = pos; b < pos + length; ++b)
          writer.append(alphabet[static_cast<unsigned char>(word.text[b])], origin);
      });
      // The writer refers to `word` as its source, so the new text goes in only after the loop has
      // finished reading the old one.
      writer.commit(word);
    }
  }

 private:
  void split_words(const Piece& piece, std::vector<Piece>& out) const {
    // Without a pattern the whole piece counts as a single word.
    if (regex_) {
      split_piece(piece, regex_->find_runs(piece.text), SplitBehaviour::Isolated, out);
    } else {
      out.push_back(piece);
    }
  }

  bool add_prefix_space_;
  std::unique_ptr<Regex> regex_;
};

// Runs of word characters and runs of other visible characters; white space goes. This is
// \w+|[^\w\s]+ written out, because the format's \w includes the join controls (U+200C,
// U+200D) and Oniguruma's does not.
class Whitespace final : public CharacterWise {
 protected:
  void split(const Piece& piece, std::vector<Piece>& out) const override {
    enum class Kind { Word, Space, Other };
    MatchRuns runs;
    // Starting as Space means leading white space opens no run, and a first visible character
    // counts as a change of kind.
    Kind current = Kind::Space;
    std::size_t run_start = 0;
    utf8::for_each_char(piece.text, [&](char32_t cp, std::size_t pos, std::size_t) {
      const Kind kind = unicode::is_word_char(cp)    ? Kind::Word
                        : unicode::is_whitespace(cp) ? Kind::Space
                                                     : Kind::Other;
      if (kind == current) return;
      // A run is closed when the kind changes, and spaces are never recorded. "hi, you" gives the
      // runs [0,2), [2,3) and [4,7), with the space at 3 in none of them.
      if (current != Kind::Space && pos > run_start) runs.push_back({run_start, pos, true});
      current = kind;
      run_start = pos;
    });
    // The last run has no change of kind after it, so it is closed here.
    if (current != Kind::Space && piece.text.size() > run_start)
      runs.push_back({run_start, piece.text.size(), true});
    split_piece(piece, runs, SplitBehaviour::Isolated, out);
  }
};

// Splits on characters of one class with a fixed behaviour.
template <bool (*Predicate)(char32_t)>
class CharClassSplit final : public CharacterWise {
 public:
  explicit CharClassSplit(SplitBehaviour behaviour) : behaviour_(behaviour) {}

 protected:
  void split(const Piece& piece, std::vector<Piece>& out) const override {
    split_piece(piece, match_chars(piece.text, Predicate), behaviour_, out);
  }

 private:
  SplitBehaviour behaviour_;
};

using WhitespaceSplit = CharClassSplit<unicode::is_whitespace>;
using Punctuation = CharClassSplit<unicode::is_punctuation>;
using Digits = CharClassSplit<unicode::is_numeric>;

// White space removed, then every punctuation character on its own.
class BertPreTokenizer final : public CharacterWise {
 protected:
  void split(const Piece& piece, std::vector<Piece>& out) const override {
    std::vector<Piece> words;
    split_piece(piece, match_chars(piece.text, unicode::is_whitespace), SplitBehaviour::Removed,
                words);
    // Punctuation is looked for inside each word already freed of white space, so "hi, you!" ends
    // up as "hi", ",", "you" and "!".
    for (const Piece& word : words) {
      split_piece(word, match_chars(word.text, unicode::is_punctuation), SplitBehaviour::Isolated,
                  out);
    }
  }
};

enum class PrependScheme { Always, Never, First };

// Turns spaces into a visible replacement character, may put one in front, and then splits so that
// each replacement opens a new piece. With "_" as replacement and the Always scheme, "hi you"
// becomes "_hi_you" and then "_hi" and "_you".
class Metaspace final : public PreTokenizer {
 public:
  Metaspace(std::string replacement, PrependScheme scheme, bool split)
      : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {
    std::size_t length = 0;
    replacement_cp_ = utf8::decode(replacement_, 0, length);
  }
  // The First scheme alone compares a piece's original position, so the others can do without
  // origins.
  bool needs_origins() const override { return scheme_ == PrependScheme::First; }
  bool acts_locally() const override { return true; }
  std::size_t reach() const override { return replacement_.size() + reach_bytes(0); }

 protected:
  void split(const Piece& piece, std::vector<Piece>& out) const override {
    Piece replaced = piece;
    if (replaced.text.find(' ') != std::string::npos) {
      replace_matches(replaced, match_string(replaced.text, " "), replacement_);
    }
    // Tested after the spaces are replaced, so a text that began with a space already has its mark
    // and gets no second one. A text shorter than the replacement simply compares as different.
    const bool starts_with_replacement =
        replaced.text.compare(0, replacement_.size(), replacement_) == 0;
    // Under First, a piece that begins later in the original text stays unmarked, for example one
    // that follows an added token.
    if (!starts_with_replacement &&
        (scheme_ == PrependScheme::Always ||
         (scheme_ == PrependScheme::First && replaced.original_start == 0))) {
      prepend(replaced, replacement_);
    }
    if (!split_) {
      out.push_back(std::move(replaced));
      return;
    }
    const char32_t r = replacement_cp_;
    split_piece(replaced, match_chars(replaced.text, [r](char32_t cp) { return cp == r; }),
                SplitBehaviour::MergedWithNext, out);
  }

 private:
  std::string replacement_;
  char32_t replacement_cp_;
  PrependScheme scheme_;
  bool split_;
};

// Chains pre-tokenizers by overriding apply() and apply_open() as a whole, each step working on
// the pieces the previous one left.
class Sequence final : public PreTokenizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
  void apply(std::vector<Piece>& pieces) const override {
    for (const auto& step : steps_) step->apply(pieces);
  }
  bool needs_origins() const override {
    for (const auto& step : steps_) {
      if (step->needs_origins()) return true;
    }
    return false;
  }
  bool acts_locally() const override {
    // A single step that is not local makes the whole chain not local, whereas needs_origins() is
    // true as soon as one step asks for them.
    for (const auto& step : steps_) {
      if (!step->acts_locally()) return false;
    }
    return true;
  }
  void apply_open(std::vector<Piece>& pieces, std::uint32_t mark) const override {
    // Passed on step by step, so that each one uses its own reach on the pieces as they stand when
    // its turn comes.
    for (const auto& step : steps_) step->apply_open(pieces, mark);
  }

 protected:
  // Not used by this class, as its apply() hands the work to the steps instead.
  void split(const Piece&, std::vector<Piece>&) const override {}

 private:
  std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

SplitBehaviour read_behaviour(const Json& definition, std::string_view where,
                              SplitBehaviour fallback) {
  const auto name = fields::optional_string(definition, "behavior", where);
  if (!name) return fallback;
  if (*name == "Removed") return SplitBehaviour::Removed;
  if (*name == "Isolated") return SplitBehaviour::Isolated;
  if (*name == "MergedWithPrevious") return SplitBehaviour::MergedWithPrevious;
  if (*name == "MergedWithNext") return SplitBehaviour::MergedWithNext;
  if (*name == "Contiguous") return SplitBehaviour::Contiguous;
  fields::fail(std::string(where) + ".behavior",
               "unknown split behaviour " + fields::quoted(*name));
}

std::unique_ptr<PreTokenizer> make_split(const Json& definition, std::string_view where) {
  const fields::Pattern pattern = fields::required_pattern(definition, where);
  // Tested separately because read_behaviour() would accept a missing field and return its
  // fallback, while a Split has to state its behaviour.
  if (!fields::find(definition, "behavior")) fields::fail(where, "missing field \"behavior\"");
  const SplitBehaviour behaviour = read_behaviour(definition, where, SplitBehaviour::Removed);
  const bool invert = fields::required_bool(definition, "invert", where);
  try {
    return std::make_unique<Split>(pattern.is_regex, pattern.text, behaviour, invert);
  } catch (const LoadError& e) {
    // Raised again with `where` in front, so a pattern that cannot be loaded is reported at its
    // place in the definition.
    fields::fail(where, e.what());
  }
}

std::unique_ptr<PreTokenizer> make_metaspace(const Json& definition, std::string_view where) {
  const std::string replacement = fields::required_char(definition, "replacement", where);
  // Applies when the definition names no scheme.
  PrependScheme scheme = PrependScheme::Always;
  if (const auto name = fields::optional_string(definition, "prepend_scheme", where)) {
    if (*name == "always") {
      scheme = PrependScheme::Always;
    } else if (*name == "never") {
      scheme = PrependScheme::Never;
    } else if (*name == "first") {
      scheme = PrependScheme::First;
    } else {
      fields::fail(std::string(where) + ".prepend_scheme",
                   "unknown prepend scheme " + fields::quoted(*name));
    }
  }
  // Older definitions say add_prefix_space; false must agree with a "never" scheme.
  if (fields::find(definition, "add_prefix_space") &&
      !fields::bool_or(definition, "add_prefix_space", where, true) &&
      scheme != PrependScheme::Never) {
    // Since the scheme defaults to Always, add_prefix_space false with no prepend_scheme also ends
    // here. A value of true is accepted with any scheme.
    fields::fail(where, "add_prefix_space does not match declared prepend_scheme");
  }
  return std::make_unique<Metaspace>(replacement, scheme,
                                     fields::bool_or(definition, "split", where, true));
}

}  // namespace

void PreTokenizer::apply_open(std::vector<Piece>& pieces, std::uint32_t mark) const {
  // Has to come before apply(), which replaces the list with the split pieces.
  unsettle_open_ends(pieces, reach(), mark);
  apply(pieces);
}

// Rebuilds the list in its original order. Pieces that carry a token are moved across untouched;
// any other piece is replaced by whatever split() appends, which may be nothing at all. The
// reserve is just a guess at the final size.
void PreTokenizer::apply(std::vector<Piece>& pieces) const {
  std::vector<Piece> out;
  out.reserve(pieces.size() * 2);
  for (Piece& piece : pieces) {
    if (piece.token) {
      out.push_back(std::move(piece));
    } else {
      split(piece, out);
    }
  }
  pieces.swap(out);
}

// Chooses the class by the "type" field and supplies the default behaviour of each. Steps of a
// Sequence are built by calling this function again, with their index added to the error path.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& definition, std::string_view where) {
  const std::string type = fields::type_of(definition, where);
  if (type == "Split") return make_split(definition, where);
  if (type == "ByteLevel") {
    fields::required_bool(definition, "trim_offsets", where);
    return std::make_unique<ByteLevel>(fields::required_bool(definition, "add_prefix_space", where),
                                       fields::bool_or(definition, "use_regex", where, true));
  }
  if (type == "Whitespace") return std::make_unique<Whitespace>();
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplit>(SplitBehaviour::Removed);
  if (type == "Punctuation") {
    return std::make_unique<Punctuation>(
        read_behaviour(definition, where, SplitBehaviour::Isolated));
  }
  if (type == "Digits") {
    const bool individual = fields::required_bool(definition, "individual_digits", where);
    // For "2024", individual digits give four pieces, while the contiguous form keeps the number
    // as one.
    return std::make_unique<Digits>(individual ? SplitBehaviour::Isolated
                                               : SplitBehaviour::Contiguous);
  }
  if (type == "Metaspace") return make_metaspace(definition, where);
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "Sequence") {
    const Json& list = fields::required_array(definition, "pretokenizers", where);
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    for (std::size_t i = 0; i < list.size(); ++i) {
      steps.push_back(make_pre_tokenizer(
          list[i], std::string(where) + ".pretokenizers[" + std::to_string(i) + "]"));
    }
    return std::make_unique<Sequence>(std::move(steps));
  }
  fields::fail(where, "unknown pre-tokenizer type " + fields::quoted(type));
}

}  // namespace orvane::cortex::service::tokenizer
