/*
 * Builds normalizers from JSON definitions and lets them rewrite a Piece, the text together with
 * the origin kept for each byte. make_normalizer picks a class by the "type" field and calls
 * itself for the steps of a Sequence. normalize treats the piece as complete; normalize_open
 * treats it as the start of a longer text, asks settled_before how much of the input later text
 * cannot change, runs normalize and marks the rest as unsettled by origin. normalize_open needs
 * acts_locally to be true, since ReplaceRegex has no reach to answer with otherwise.
 */
#include "service/tokenizer/normalizers.h"

#include "service/tokenizer/errors.h"
#include "service/tokenizer/json_fields.h"
#include "service/tokenizer/normal_forms.h"
#include "service/tokenizer/open_end.h"
#include "service/tokenizer/pattern_reach.h"
#include "service/tokenizer/precompiled_charsmap.h"
#include "service/tokenizer/regex.h"
#include "service/tokenizer/unicode.h"
#include "service/tokenizer/utf8.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace orvane::cortex::service::tokenizer {
namespace {

using fields::Json;

// A rewrite of each character on its own.
class CharacterWise : public Normalizer {
 public:
  bool acts_locally() const override { return true; }
  std::size_t settled_before(std::string_view, std::size_t open_from) const override {
    // Each character's result depends on that character alone, so nothing before open_from waits
    // for more text.
    return open_from;
  }
};

// A rewrite that composes, reorders or maps whole graphemes: settled up to a place that no
// combining sequence or grapheme crosses.
class ClusterWise : public Normalizer {
 public:
  bool acts_locally() const override { return true; }
  std::size_t settled_before(std::string_view input, std::size_t open_from) const override {
    // Under NFC a final e may still become é when a combining acute follows, so the end of the
    // input cannot simply count as settled.
    return plain_boundary_before(input, open_from);
  }
};

class FormNormalizer final : public ClusterWise {
 public:
  explicit FormNormalizer(NormalForm form) : form_(form) {}
  void normalize(Piece& piece) const override { apply_normal_form(piece, form_); }

 private:
  NormalForm form_;
};

class Lowercase final : public CharacterWise {
 public:
  void normalize(Piece& piece) const override {
    // Only A to Z and non-ASCII bytes can change, so text such as "abc 12" is left without a
    // rewrite.
    bool changes = false;
    for (const char c : piece.text) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x80 || (b >= 'A' && b <= 'Z')) {
        changes = true;
        break;
      }
    }
    if (!changes) return;
    PieceWriter writer(piece);
    std::string lowered;
    utf8::for_each_char(piece.text, [&](char32_t cp, std::size_t pos, std::size_t) {
      lowered.clear();
      unicode::append_lowercase(lowered, cp);
      // The lowered text may differ in length from its source; all of it takes the source
      // character's origin.
      writer.append(lowered, piece.origin_at(pos));
    });
    writer.commit(piece);
  }
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  bool acts_locally() const override { return true; }
  // White space at the end may be followed by more text: it is kept then.
  std::size_t settled_before(std::string_view input, std::size_t open_from) const override {
    // With right_ set and the input "ab  " open from 4, only the first 2 bytes are settled.
    return right_ ? unicode::whitespace_start_before(input, open_from) : open_from;
  }
  void normalize(Piece& piece) const override {
    std::size_t begin = 0;
    std::size_t end = piece.text.size();
    if (left_) {
      while (begin < end) {
        std::size_t length = 0;
        if (!unicode::is_whitespace(utf8::decode(piece.text, begin, length))) break;
        begin += length;
      }
    }
    // The max matters for a piece of white space alone: for three spaces begin is already 3 while
    // the run starts at 0, and the range must come out empty, not reversed.
    if (right_) end = std::max(begin, unicode::whitespace_start_before(piece.text, end));
    if (begin == 0 && end == piece.text.size()) return;
    PieceWriter writer(piece);
    writer.append_range(piece, begin, end);
    writer.commit(piece);
  }

 private:
  bool left_;
  bool right_;
};

class StripAccents final : public CharacterWise {
 public:
  void normalize(Piece& piece) const override {
    if (utf8::is_ascii(piece.text)) return;
    PieceWriter writer(piece);
    utf8::for_each_char(piece.text, [&](char32_t cp, std::size_t pos, std::size_t length) {
      // Drops marks only where they stand as characters of their own; a precomposed é stays unless
      // an earlier step has decomposed it.
      if (!unicode::is_combining_mark(cp)) writer.append_range(piece, pos, pos + length);
    });
    writer.commit(piece);
  }
};

// pattern_ is never empty here: make_replace sends an empty literal to ReplaceRegex.
class ReplaceString final : public Normalizer {
 public:
  ReplaceString(std::string pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  bool acts_locally() const override { return true; }
  std::size_t settled_before(std::string_view input, std::size_t open_from) const override {
    // A match may start before open_from and end after it: with the pattern "ab", a final a waits
    // for its b. The pattern's byte length bounds how far back such a match can start.
    return boundary_before(input, open_from, pattern_.size());
  }
  void normalize(Piece& piece) const override {
    if (piece.text.find(pattern_) == std::string::npos) return;
    replace_matches(piece, match_string(piece.text, pattern_), content_);
  }

 private:
  std::string pattern_;
  std::string content_;
};

class ReplaceRegex final : public Normalizer {
 public:
  ReplaceRegex(std::string_view pattern, std::string content)
      : regex_(pattern), content_(std::move(content)), reach_(local_match_reach(pattern)) {}
  bool acts_locally() const override { return reach_.has_value(); }
  std::size_t settled_before(std::string_view input, std::size_t open_from) const override {
    // Dereferences reach_, so acts_locally must have been true. The reach is counted in characters
    // and turned into bytes to suit the offsets.
    return boundary_before(input, open_from, reach_bytes(*reach_));
  }
  void normalize(Piece& piece) const override {
    const MatchRuns runs = regex_.find_runs(piece.text);
    // A single run that is no match spans the whole text, so there is nothing to replace.
    if (runs.size() == 1 && !runs.front().is_match) return;
    replace_matches(piece, runs, content_);
  }

 private:
  Regex regex_;
  std::string content_;
  std::optional<std::size_t> reach_;  // characters; none when a match may be decided far away
};

class Prepend final : public CharacterWise {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  void normalize(Piece& piece) const override { prepend(piece, prefix_); }

 private:
  std::string prefix_;
};

class Precompiled final : public ClusterWise {
 public:
  explicit Precompiled(std::string_view blob) : map_(blob) {}
  void normalize(Piece& piece) const override { map_.normalize(piece); }

 private:
  PrecompiledCharsmap map_;
};

// The normalizer of BERT-style definitions: clean-up of control characters and white
// space, spaces around CJK ideographs, accent removal and lower case.
class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean_text, bool cjk_spacing, bool strip_accents, bool lowercase)
      : clean_text_(clean_text),
        cjk_spacing_(cjk_spacing),
        strip_accents_(strip_accents),
        lowercase_(lowercase) {}
  bool acts_locally() const override { return true; }
  // Accents go after a decomposition into combining sequences.
  std::size_t settled_before(std::string_view input, std::size_t open_from) const override {
    return strip_accents_ ? plain_boundary_before(input, open_from) : open_from;
  }

  void normalize(Piece& piece) const override {
    if (clean_text_)
      rewrite(piece,
              [](char32_t cp, std::uint32_t origin, PieceWriter& out, std::string_view bytes) {
                if (cp == 0 || cp == 0xFFFD) return;
                // Tab, line feed and carriage return are control characters themselves, so they
                // are recognised before the is_other test that would drop them, and become spaces
                // below.
                const bool line_space = cp == '\t' || cp == '\n' || cp == '\r';
                if (!line_space && unicode::is_other(cp))
                  return;  // control and format characters go
                if (line_space || unicode::is_whitespace(cp)) {
                  out.append(U' ', origin);
                } else {
                  out.append(bytes, origin);
                }
              });
    if (cjk_spacing_)
      rewrite(piece,
              [](char32_t cp, std::uint32_t origin, PieceWriter& out, std::string_view bytes) {
                // "a中b" becomes "a 中 b", and two ideographs in a row get two spaces between them.
                // The added spaces take the ideograph's origin.
                const bool cjk = unicode::is_cjk_ideograph(cp);
                if (cjk) out.append(U' ', origin);
                out.append(bytes, origin);
                if (cjk) out.append(U' ', origin);
              });
    if (strip_accents_) {
      // Decomposition turns é into e and a separate mark, which the pass below can drop. Nothing
      // composes the text again, so a Hangul syllable stays split into its parts.
      apply_normal_form(piece, NormalForm::NFD);
      rewrite(piece,
              [](char32_t cp, std::uint32_t origin, PieceWriter& out, std::string_view bytes) {
                if (!unicode::is_nonspacing_mark(cp)) out.append(bytes, origin);
              });
    }
    if (lowercase_) lowercase_step_.normalize(piece);
  }

 private:
  // Runs `fn` over the characters and commits at the end. The piece is unchanged until then, so
  // the view of its bytes holds for the whole pass; a character for which `fn` writes nothing
  // disappears.
  template <class Fn>
  static void rewrite(Piece& piece, Fn&& fn) {
    PieceWriter writer(piece);
    utf8::for_each_char(piece.text, [&](char32_t cp, std::size_t pos, std::size_t length) {
      fn(cp, piece.origin_at(pos), writer, std::string_view(piece.text).substr(pos, length));
    });
    writer.commit(piece);
  }

  bool clean_text_;
  bool cjk_spacing_;
  bool strip_accents_;
  bool lowercase_;
  Lowercase lowercase_step_;
};

class Sequence final : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
  void normalize(Piece& piece) const override {
    for (const auto& step : steps_) step->normalize(piece);
  }
  bool acts_locally() const override {
    // One step that is not local spoils the whole chain; an empty list counts as local and changes
    // nothing.
    return std::all_of(steps_.begin(), steps_.end(),
                       [](const auto& step) { return step->acts_locally(); });
  }
  // Each step judges the text it really receives, with the unsettled part that the step before
  // left behind. The inherited version would ask the default settled_before, which answers 0 and
  // would leave nothing settled.
  void normalize_open(Piece& piece, std::uint32_t mark) const override {
    for (const auto& step : steps_) step->normalize_open(piece, mark);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

std::unique_ptr<Normalizer> make_replace(const Json& definition, std::string_view where) {
  const fields::Pattern pattern = fields::required_pattern(definition, where);
  std::string content = fields::required_string(definition, "content", where);
  // An empty literal matches between characters, which only the regex engine reproduces.
  if (pattern.is_regex || pattern.text.empty()) {
    try {
      return std::make_unique<ReplaceRegex>(pattern.is_regex ? pattern.text : std::string(),
                                            std::move(content));
    } catch (const LoadError& e) {
      // The message is raised again with the component's path in front.
      fields::fail(where, e.what());
    }
  }
  return std::make_unique<ReplaceString>(pattern.text, std::move(content));
}

}  // namespace

// The cautious default: no part of the result is sure until the text is complete.
std::size_t Normalizer::settled_before(std::string_view, std::size_t) const { return 0; }

void Normalizer::normalize_open(Piece& piece, std::uint32_t mark) const {
  // Asked before normalize, because the answer is an offset into the input, which the rewrite may
  // shift; origins carry it across.
  const std::size_t settled = settled_before(piece.text, first_unsettled(piece, mark));
  // Every byte written for what follows the settled part takes an origin of it, so at least the
  // least of those.
  std::uint32_t unsettled_from = mark;
  // The minimum runs over all remaining bytes, so origins need not rise steadily. With origins 0 1
  // 2 3, mark 4 and settled 3, the result is 3; with settled 4 it stays at mark.
  for (std::size_t b = settled; b < piece.origin.size(); ++b)
    unsettled_from = std::min(unsettled_from, piece.origin[b]);
  normalize(piece);
  unsettle_from_origin(piece, unsettled_from, mark);
}

std::unique_ptr<Normalizer> make_normalizer(const Json& definition, std::string_view where) {
  const std::string type = fields::type_of(definition, where);
  if (type == "NFC") return std::make_unique<FormNormalizer>(NormalForm::NFC);
  if (type == "NFD") return std::make_unique<FormNormalizer>(NormalForm::NFD);
  if (type == "NFKC") return std::make_unique<FormNormalizer>(NormalForm::NFKC);
  if (type == "NFKD") return std::make_unique<FormNormalizer>(NormalForm::NFKD);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "Strip") {
    return std::make_unique<Strip>(fields::required_bool(definition, "strip_left", where),
                                   fields::required_bool(definition, "strip_right", where));
  }
  if (type == "Replace") return make_replace(definition, where);
  if (type == "Prepend")
    return std::make_unique<Prepend>(fields::required_string(definition, "prepend", where));
  if (type == "Precompiled") {
    const std::string encoded = fields::required_string(definition, "precompiled_charsmap", where);
    try {
      return std::make_unique<Precompiled>(decode_base64(encoded));
    } catch (const LoadError& e) {
      fields::fail(where, e.what());
    }
  }
  if (type == "BertNormalizer") {
    // Read first because it is also the default for strip_accents: with lowercase true and
    // strip_accents missing or null, accents are removed.
    const bool lowercase = fields::required_bool(definition, "lowercase", where);
    return std::make_unique<BertNormalizer>(
        fields::required_bool(definition, "clean_text", where),
        fields::required_bool(definition, "handle_chinese_chars", where),
        fields::bool_or(definition, "strip_accents", where, lowercase), lowercase);
  }
  if (type == "Sequence") {
    const Json& list = fields::required_array(definition, "normalizers", where);
    std::vector<std::unique_ptr<Normalizer>> steps;
    // The index goes into the path, so a failure in the second step of "normalizer" names
    // "normalizer.normalizers[1]". List order becomes the order of execution.
    for (std::size_t i = 0; i < list.size(); ++i) {
      steps.push_back(
          make_normalizer(list[i], std::string(where) + ".normalizers[" + std::to_string(i) + "]"));
    }
    return std::make_unique<Sequence>(std::move(steps));
  }
  fields::fail(where, "unknown normalizer type " + fields::quoted(type));
}

}  // namespace orvane::cortex::service::tokenizer
