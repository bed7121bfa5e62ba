#include "service/tokenizer/tokenizer.h"

#include "base/checked_file.h"
#include "base/unicode_text.h"

#include "service/tokenizer/added_vocabulary.h"
#include "service/tokenizer/bpe.h"
#include "service/tokenizer/definition_reader.h"
#include "service/tokenizer/errors.h"
#include "service/tokenizer/json_fields.h"
#include "service/tokenizer/normalizers.h"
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

// The least distance from a prefix's cut at which a word ends as it does in the whole text.
constexpr std::size_t kMinimumCutMargin = 1024;

// White space kept before a text's first word when what comes before it is skipped.
constexpr std::size_t kKeptLeadBytes = 64;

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
  // The ids of a text's start do not depend on what follows it far enough on.
  bool start_is_final = false;
  // How far before a prefix's cut a word must end to be read as the whole text reads it: room
  // for a rewrite or an added token that the cut would break.
  std::size_t cut_margin = 0;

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
                           (!impl->pre_tokenizer || !impl->pre_tokenizer->looks_ahead());
    impl->cut_margin = kMinimumCutMargin;
    for (const auto& token : added_tokens) {
      impl->cut_margin = std::max(impl->cut_margin, 8 * token.content.size());
    }
    if (impl->padding) {
      impl->pad_id = impl->padding->pad_id;
    } else {
      impl->pad_id = impl->added.id_of("<pad>");
    }
    return impl;
  }

  // The text's words: added tokens found, the rest normalized and pre-tokenized.
  std::vector<Piece> words_of(std::string_view text, bool tracked) const {
    Piece whole;
    whole.text.assign(text);
    if (tracked) {
      whole.tracked = true;
      whole.origin.resize(text.size());
      std::iota(whole.origin.begin(), whole.origin.end(), 0u);
    }
    std::vector<Piece> found;
    added.split_original(std::move(whole), found);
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
    EncodedIds encoded;
    for (const Piece& word : words_of(text, track_origins)) append_ids(word, encoded.ids);
    return finish(std::move(encoded));
  }

  // Where to start reading a text whose white space before its first word makes the same
  // words however long it is (none, or one collapsed run): a little before that word, so that
  // megabytes of it are not read for every prefix. Definitions that look at where a piece
  // starts in the text read it from its start.
  std::size_t wordless_lead(std::string_view text) const {
    if (track_origins) return 0;
    std::size_t end = 0;
    while (end < text.size()) {
      std::size_t length = 0;
      if (!unicode::is_whitespace(utf8::decode(text, end, length))) break;
      end += length;
    }
    if (end <= kFirstWindowBytes) return 0;
    std::size_t sample = kFirstWindowBytes;
    while ((static_cast<unsigned char>(text[sample]) & 0xC0U) == 0x80U) --sample;
    const auto texts_of = [](const std::vector<Piece>& words) {
      std::vector<std::string> texts;
      for (const Piece& word : words) texts.push_back(word.text);
      return texts;
    };
    if (texts_of(words_of(text.substr(0, sample), false)) !=
        texts_of(words_of(text.substr(0, kKeptLeadBytes), false))) {
      return 0;
    }
    std::size_t start = end - kKeptLeadBytes;
    while ((static_cast<unsigned char>(text[start]) & 0xC0U) == 0x80U) --start;
    return start;
  }

  // How many bytes at the start of a tracked word came from before `limit` in the text.
  static std::size_t bytes_before(const Piece& word, std::size_t limit) {
    std::size_t bytes = 0;
    while (bytes < word.origin.size() && word.origin[bytes] < limit) ++bytes;
    // Copied text keeps one origin per byte: the start read never ends inside a character.
    return base::text::utf8_prefix_length(word.text, bytes);
  }

  Encoding encode_start(std::string_view text, std::size_t wanted) const {
    if (!start_is_final) return encode(text);
    const std::string_view rest = text.substr(wordless_lead(text));
    for (const std::size_t cut : window_cuts(rest)) {
      const std::vector<Piece> words = words_of(rest.substr(0, cut), true);
      // The last word may go on past the cut, and one that ends close to it may read
      // otherwise with what follows (a combining mark, an added token cut in two).
      const std::size_t limit = cut > cut_margin ? cut - cut_margin : 0;
      EncodedIds encoded;
      for (std::size_t i = 0; i < words.size(); ++i) {
        const Piece& word = words[i];
        const std::uint32_t last = word.origin.empty() ? word.original_start : word.origin.back();
        if (i + 1 < words.size() && last < limit) {
          append_ids(word, encoded.ids);
        } else {
          // A word that may go on past the cut: its start, as far as the model is sure of it.
          if (!word.token)
            model->tokenize_start(word.text.substr(0, bytes_before(word, limit)), encoded.ids);
        }
        if (encoded.ids.size() >= wanted) return finish(std::move(encoded));
        if (i + 1 == words.size() || last >= limit) break;
      }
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
    // Every search the text's normalizers and pre-tokenizers run, for each prefix read and
    // for the whole, draws from one budget.
    RegexBudget budget(text.size());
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
