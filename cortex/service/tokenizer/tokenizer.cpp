#include "service/tokenizer/tokenizer.h"

#include "base/checked_file.h"
#include "base/unicode_text.h"

#include "service/tokenizer/added_vocabulary.h"
#include "service/tokenizer/bpe.h"
#include "service/tokenizer/definition_reader.h"
#include "service/tokenizer/errors.h"
#include "service/tokenizer/json_fields.h"
#include "service/tokenizer/normalizers.h"
#include "service/tokenizer/open_end.h"
#include "service/tokenizer/post_processors.h"
#include "service/tokenizer/pre_tokenizers.h"
#include "service/tokenizer/regex.h"
#include "service/tokenizer/text_windows.h"
#include "service/tokenizer/unicode.h"
#include "service/tokenizer/unigram.h"
#include "service/tokenizer/utf8.h"

#include <algorithm>
#include <new>
#include <numeric>
#include <set>
#include <stdexcept>

namespace orvane::cortex::service::tokenizer {
namespace {

using fields::Json;

constexpr std::string_view kLoadFailure = "failed to load tokenizer: ";

// The bytes of prefixes read for a text's start, as a share of the text's bytes: a byte of one
// kind of text may cost twice what the whole text's bytes cost on average, so that prefixes
// that find nothing cost half of what reading the text whole does at most.
constexpr std::size_t kPrefixShare = 4;

// White space kept before a text's first word when what comes before it is skipped: more than
// any step of a definition whose start is read alone reads around a place.
constexpr std::size_t kKeptLeadBytes = 4096;
// The longest repeated unit of white space that such a lead may be made of.
constexpr std::size_t kLongestLeadPeriod = 64;

// The shortest period of `lead` of at most kLongestLeadPeriod bytes (lead[i] == lead[i + p]
// throughout), or 0 when it has none. The first kFirstWindowBytes rule most periods out.
std::size_t period_of(std::string_view lead) {
  for (std::size_t p = 1; p <= kLongestLeadPeriod && p < lead.size(); ++p) {
    if (lead.substr(p, kFirstWindowBytes) ==
            lead.substr(0, std::min(kFirstWindowBytes, lead.size() - p)) &&
        lead.substr(p) == lead.substr(0, lead.size() - p)) {
      return p;
    }
  }
  return 0;
}

std::unique_ptr<Model> make_model(const Json& document, ModelTables& tables) {
  const Json* model = fields::find(document, "model");
  if (!model) fields::fail("definition", "missing field \"model\"");
  fields::require_object(*model, "model");
  std::string type;
  if (fields::find(*model, "type")) {
    type = fields::type_of(*model, "model");
  } else {
    // Old definitions leave the type out; the shape of the vocabulary tells.
    type = tables.vocab_form == ModelTables::VocabForm::Scores ? "Unigram" : "BPE";
  }
  if (type == "BPE") return std::make_unique<BpeModel>(*model, tables);
  if (type == "Unigram") return std::make_unique<UnigramModel>(*model, tables);
  fields::fail("model", "unknown model type " + fields::quoted(type));
}

// Decoders only turn ids back into text, which encoding never does; their types are still
// checked so that a definition with an unknown one is refused as a whole.
void check_decoder(const Json& decoder, const std::string& where) {
  static const std::set<std::string> known = {"BPEDecoder", "ByteLevel",   "WordPiece", "Metaspace",
                                              "CTC",        "Sequence",    "Replace",   "Fuse",
                                              "Strip",      "ByteFallback"};
  const std::string type = fields::type_of(decoder, where);
  if (!known.count(type)) fields::fail(where, "unknown decoder type " + fields::quoted(type));
  if (type == "Sequence") {
    const Json& list = fields::required_array(decoder, "decoders", where);
    for (std::size_t i = 0; i < list.size(); ++i)
      check_decoder(list[i], where + ".decoders[" + std::to_string(i) + "]");
  }
}

void check_top_level_fields(const Json& document) {
  static const std::set<std::string> known = {"version",        "truncation", "padding",
                                              "added_tokens",   "normalizer", "pre_tokenizer",
                                              "post_processor", "decoder",    "model"};
  for (const auto& item : document.items()) {
    if (!known.count(item.key()))
      fields::fail("definition", "unknown field " + fields::quoted(item.key()));
  }
}

std::vector<AddedToken> read_added_tokens(const Json& document) {
  std::vector<AddedToken> tokens;
  const Json* list = fields::find(document, "added_tokens");
  if (!list) return tokens;
  if (!list->is_array()) fields::fail("added_tokens", "must be an array");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& item = (*list)[i];
    const std::string where = "added_tokens[" + std::to_string(i) + "]";
    fields::require_object(item, where);
    AddedToken token;
    fields::required_u32(item, "id", where);
    token.content = fields::required_string(item, "content", where);
    token.single_word = fields::required_bool(item, "single_word", where);
    token.lstrip = fields::required_bool(item, "lstrip", where);
    token.rstrip = fields::required_bool(item, "rstrip", where);
    token.normalized = fields::required_bool(item, "normalized", where);
    token.special = fields::required_bool(item, "special", where);
    tokens.push_back(std::move(token));
  }
  return tokens;
}

}  // namespace

struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  AddedVocabulary added;
  std::unique_ptr<PostProcessor> post_processor;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
  std::optional<std::uint32_t> pad_id;
  bool track_origins = false;
  // The ids of a text's start do not depend on what follows it far enough on: truncation and
  // padding keep the start, and every rewrite, split and added token is decided a bounded
  // way past its place, so that a prefix's settled words are the whole text's.
  bool start_is_final = false;

  static std::shared_ptr<const Impl> load(std::string_view bytes) {
    Definition definition = read_definition(bytes);
    const Json& document = definition.document;
    check_top_level_fields(document);
    auto impl = std::make_shared<Impl>();
    impl->model = make_model(document, definition.tables);
    if (const Json* n = fields::find(document, "normalizer"))
      impl->normalizer = make_normalizer(*n, "normalizer");
    if (const Json* p = fields::find(document, "pre_tokenizer")) {
      impl->pre_tokenizer = make_pre_tokenizer(*p, "pre_tokenizer");
      impl->track_origins = impl->pre_tokenizer->needs_origins();
    }
    if (const Json* p = fields::find(document, "post_processor")) {
      impl->post_processor = make_post_processor(*p, "post_processor");
    }
    if (const Json* d = fields::find(document, "decoder")) check_decoder(*d, "decoder");
    if (const Json* t = fields::find(document, "truncation"))
      impl->truncation = read_truncation(*t);
    if (const Json* p = fields::find(document, "padding")) impl->padding = read_padding(*p);
    const auto added_tokens = read_added_tokens(document);
    impl->added = AddedVocabulary(added_tokens, *impl->model, impl->normalizer.get());
    impl->start_is_final = (!impl->truncation || !impl->truncation->from_left) &&
                           (!impl->padding || !impl->padding->on_left) &&
                           (!impl->normalizer || impl->normalizer->acts_locally()) &&
                           (!impl->pre_tokenizer || impl->pre_tokenizer->acts_locally()) &&
                           impl->added.acts_locally();
    if (impl->padding) {
      impl->pad_id = impl->padding->pad_id;
    } else {
      impl->pad_id = impl->added.id_of("<pad>");
    }
    return impl;
  }

  // The text split around the added tokens searched in the original text.
  std::vector<Piece> original_pieces(std::string_view text, bool tracked) const {
    Piece whole;
    whole.text.assign(text);
    if (tracked) {
      whole.tracked = true;
      whole.origin.resize(text.size());
      std::iota(whole.origin.begin(), whole.origin.end(), 0u);
    }
    std::vector<Piece> found;
    added.split_original(std::move(whole), found);
    return found;
  }

  // The text's words: added tokens found, the rest normalized and pre-tokenized.
  std::vector<Piece> words_of(std::string_view text, bool tracked) const {
    std::vector<Piece> found = original_pieces(text, tracked);
    std::vector<Piece> pieces;
    pieces.reserve(found.size());
    for (Piece& piece : found) {
      if (piece.token) {
        pieces.push_back(std::move(piece));
        continue;
      }
      if (normalizer) normalizer->normalize(piece);
      added.split_normalized(std::move(piece), pieces);
    }
    if (pre_tokenizer) pre_tokenizer->apply(pieces);
    return pieces;
  }

  void append_ids(const Piece& word, std::vector<std::uint32_t>& ids) const {
    if (word.token) {
      ids.push_back(*word.token);
    } else {
      model->tokenize(word.text, ids);
    }
  }

  // Truncation, the post-processor's tokens and padding.
  Encoding finish(EncodedIds encoded) const {
    encoded.special.assign(encoded.ids.size(), false);
    if (truncation)
      truncate(encoded, *truncation, post_processor ? post_processor->added_tokens() : 0);
    if (post_processor) post_process(*post_processor, encoded);
    const std::size_t unpadded = encoded.ids.size();
    if (padding) pad(encoded, *padding);
    const std::size_t padded_after =
        padding && !padding->on_left ? encoded.ids.size() - unpadded : 0;
    return Encoding{std::move(encoded.ids), std::move(encoded.special), padded_after};
  }

  Encoding encode(std::string_view text) const {
    // Every search the text's normalizers and pre-tokenizers run draws from one budget.
    RegexBudget budget(text.size());
    EncodedIds encoded;
    for (const Piece& word : words_of(text, track_origins)) append_ids(word, encoded.ids);
    return finish(std::move(encoded));
  }

  // Where to start reading a text whose white space before its first word makes the same
  // words however long it is (none, or one collapsed run): a little before that word, so that
  // megabytes of it are not read for every prefix. Only a lead that repeats one short unit
  // throughout is skipped: every step of the definition acts locally, so such a lead's words
  // show at two lengths whether its length counts, and a different character anywhere in it
  // (a rewrite may make it visible) keeps it. Definitions that look at where a piece starts in
  // the text read it from its start.
  std::size_t wordless_lead(std::string_view text) const {
    if (track_origins) return 0;
    std::size_t end = 0;
    while (end < text.size()) {
      std::size_t length = 0;
      if (!unicode::is_whitespace(utf8::decode(text, end, length))) break;
      end += length;
    }
    if (end <= kFirstWindowBytes + kKeptLeadBytes) return 0;
    const std::string_view lead = text.substr(0, end);
    const std::size_t period = period_of(lead);
    if (period == 0) return 0;
    // Whole units, so that what is kept reads as the lead's start does.
    const std::size_t start = (end - kKeptLeadBytes) / period * period;
    const std::size_t sample = (kFirstWindowBytes + period - 1) / period * period;
    const auto texts_of = [](const std::vector<Piece>& words) {
      std::vector<std::string> texts;
      for (const Piece& word : words) texts.push_back(word.text);
      return texts;
    };
    if (texts_of(words_of(lead.substr(0, sample), false)) !=
        texts_of(words_of(lead.substr(0, end - start), false))) {
      return 0;
    }
    return start;
  }

  // The words of `start`, the start of a longer text, each byte that may read otherwise in the
  // longer text marked unsettled (open_end.h; the mark is start's size).
  std::vector<Piece> words_of_start(std::string_view start) const {
    const auto mark = static_cast<std::uint32_t>(start.size());
    // Tokens in the original text are found alike up to where the longest of them ends before
    // the cut; one that takes the white space before it along may take all of it.
    std::size_t open_from = boundary_before(start, start.size(), added.original_reach());
    if (added.strips_left_in_original()) {
      open_from = unicode::whitespace_start_before(start, open_from);
    }
    std::vector<Piece> pieces;
    for (Piece& piece : original_pieces(start, true)) {
      const std::size_t begin = piece.origin.front();
      if (begin >= open_from) break;
      if (!piece.token && begin + piece.text.size() > open_from) {
        piece = piece.slice(0, open_from - begin);
      }
      pieces.push_back(std::move(piece));
    }
    std::vector<Piece> words;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      Piece& piece = pieces[i];
      if (piece.token) {
        words.push_back(std::move(piece));
        continue;
      }
      // Only the last piece may go on otherwise; the others end at a token found alike.
      if (i + 1 < pieces.size()) {
        if (normalizer) normalizer->normalize(piece);
      } else {
        if (normalizer) normalizer->normalize_open(piece, mark);
        unsettle_from(
            piece,
            boundary_before(piece.text, first_unsettled(piece, mark), added.normalized_reach()),
            mark);
      }
      added.split_normalized(std::move(piece), words);
    }
    if (pre_tokenizer) {
      pre_tokenizer->apply_open(words, mark);
    } else {
      unsettle_open_ends(words, 0, mark);
    }
    return words;
  }

  // The ids of `start`'s settled words, when there are `wanted` of them.
  std::optional<EncodedIds> ids_of_start(std::string_view start, std::size_t wanted) const {
    const auto mark = static_cast<std::uint32_t>(start.size());
    const std::vector<Piece> words = words_of_start(start);
    EncodedIds encoded;
    for (const Piece& word : words) {
      if (encoded.ids.size() >= wanted) break;
      const std::size_t settled = first_unsettled(word, mark);
      if (settled == word.text.size()) {
        append_ids(word, encoded.ids);
        continue;
      }
      // The first word the rest of the text may change: its start, as far as the model is sure
      // of it.
      if (!word.token) {
        model->tokenize_start(
            word.text.substr(0, base::text::utf8_prefix_length(word.text, settled)), encoded.ids);
      }
      break;
    }
    if (encoded.ids.size() < wanted) return std::nullopt;
    return encoded;
  }

  // What a growing prefix of the text gives when one yields `wanted` ids within a share of
  // what reading the whole text costs (kPrefixShare); nothing otherwise.
  std::optional<Encoding> read_start(std::string_view text, std::size_t wanted) const {
    // The prefixes' searches draw on a budget of their own: the whole text keeps all of its
    // own, so a text is refused only where reading it whole refuses it.
    RegexBudget budget(text.size());
    try {
      const std::string_view rest = text.substr(wordless_lead(text));
      std::size_t read = 0;
      for (const std::size_t cut : window_cuts(rest)) {
        read += cut;
        if (read > text.size() / kPrefixShare) break;
        if (auto start = ids_of_start(rest.substr(0, cut), wanted)) {
          return finish(std::move(*start));
        }
      }
    } catch (const EncodeError&) {
      // Whether the text fails is for the whole text to say.
    }
    return std::nullopt;
  }

  Encoding encode_start(std::string_view text, std::size_t wanted) const {
    if (start_is_final) {
      if (auto start = read_start(text, wanted)) return std::move(*start);
    }
    return encode(text);
  }
};

Tokenizer::Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

base::Result<Tokenizer> Tokenizer::from_json(std::string_view document) {
  try {
    return Tokenizer(Impl::load(document));
  } catch (const LoadError& e) {
    return base::make_error(std::string(kLoadFailure) + e.what());
  } catch (const std::bad_alloc&) {
    return base::make_error(std::string(kLoadFailure) + "out of memory");
  }
}

base::Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  auto bytes = base::read_checked_file(path, kMaxDefinitionBytes);
  if (!bytes) return base::make_error(std::string(kLoadFailure) + bytes.error().plain_text());
  return from_json(*bytes);
}

namespace {

// An encoding of valid UTF-8, its failures as error values.
template <typename Encode>
base::Result<Encoding> guarded(std::string_view text, Encode encode) {
  if (!base::text::is_valid_utf8(text)) return base::make_error("the text is not valid UTF-8");
  try {
    return encode();
  } catch (const EncodeError& e) {
    return base::make_error(e.what());
  } catch (const std::bad_alloc&) {
    // For example a definition that pads every text to billions of ids.
    return base::make_error("not enough memory to encode the text");
  } catch (const std::length_error&) {
    return base::make_error("not enough memory to encode the text");
  }
}

}  // namespace

base::Result<Encoding> Tokenizer::encode(std::string_view text) const {
  return guarded(text, [&] { return impl_->encode(text); });
}

base::Result<Encoding> Tokenizer::encode_start(std::string_view text, std::size_t wanted) const {
  return guarded(text, [&] { return impl_->encode_start(text, wanted); });
}

std::optional<std::uint32_t> Tokenizer::pad_id() const { return impl_->pad_id; }

}  // namespace orvane::cortex::service::tokenizer
