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
#include "service/tokenizer/unigram.h"
#include "service/tokenizer/utf8.h"

#include <new>
#include <numeric>
#include <set>
#include <stdexcept>

namespace orvane::cortex::service::tokenizer {
namespace {

using fields::Json;

constexpr std::string_view kLoadFailure = "failed to load tokenizer: ";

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
    impl->added =
        AddedVocabulary(read_added_tokens(document), *impl->model, impl->normalizer.get());
    if (impl->padding) {
      impl->pad_id = impl->padding->pad_id;
    } else {
      impl->pad_id = impl->added.id_of("<pad>");
    }
    return impl;
  }

  Encoding encode(std::string_view text) const {
    Piece whole;
    whole.text.assign(text);
    if (track_origins) {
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

    EncodedIds encoded;
    for (const Piece& piece : pieces) {
      if (piece.token) {
        encoded.ids.push_back(*piece.token);
      } else {
        model->tokenize(piece.text, encoded.ids);
      }
    }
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

base::Result<Encoding> Tokenizer::encode(std::string_view text) const {
  if (!base::text::is_valid_utf8(text)) return base::make_error("the text is not valid UTF-8");
  try {
    return impl_->encode(text);
  } catch (const EncodeError& e) {
    return base::make_error(e.what());
  } catch (const std::bad_alloc&) {
    // For example a definition that pads every text to billions of ids.
    return base::make_error("not enough memory to encode the text");
  } catch (const std::length_error&) {
    return base::make_error("not enough memory to encode the text");
  }
}

std::optional<std::uint32_t> Tokenizer::pad_id() const { return impl_->pad_id; }

}  // namespace orvane::cortex::service::tokenizer
