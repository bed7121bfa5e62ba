#include "service/tokenizer/post_processors.h"

#include "service/tokenizer/errors.h"
#include "service/tokenizer/json_fields.h"

#include <limits>
#include <map>

namespace orvane::cortex::tokenizer {
namespace {

using fields::Json;

void append_special(EncodedIds& encoded, const std::vector<std::uint32_t>& ids) {
  encoded.ids.insert(encoded.ids.end(), ids.begin(), ids.end());
  encoded.special.insert(encoded.special.end(), ids.size(), true);
}

// One element of a template: the text's own ids, or the ids of a named special token.
struct TemplatePiece {
  bool is_sequence;
  std::string name;  // special token name, or "A"/"B"
};

class TemplateProcessing final : public PostProcessor {
 public:
  TemplateProcessing(std::vector<TemplatePiece> single, std::map<std::string, std::vector<std::uint32_t>> tokens)
      : single_(std::move(single)), tokens_(std::move(tokens)) {}

  void process(EncodedIds& encoded) const override {
    EncodedIds out;
    for (const TemplatePiece& piece : single_) {
      if (piece.is_sequence) {
        out.ids.insert(out.ids.end(), encoded.ids.begin(), encoded.ids.end());
        out.special.insert(out.special.end(), encoded.special.begin(), encoded.special.end());
      } else {
        append_special(out, tokens_.at(piece.name));
      }
    }
    encoded = std::move(out);
  }
  std::size_t added_tokens() const override {
    std::size_t count = 0;
    for (const TemplatePiece& piece : single_) {
      if (!piece.is_sequence) count += tokens_.at(piece.name).size();
    }
    return count;
  }

 private:
  std::vector<TemplatePiece> single_;
  std::map<std::string, std::vector<std::uint32_t>> tokens_;
};

// A start and an end token around the text (RoBERTa and BERT styles).
class Surround final : public PostProcessor {
 public:
  Surround(std::uint32_t start, std::uint32_t end) : start_(start), end_(end) {}
  void process(EncodedIds& encoded) const override {
    encoded.ids.insert(encoded.ids.begin(), start_);
    encoded.special.insert(encoded.special.begin(), true);
    encoded.ids.push_back(end_);
    encoded.special.push_back(true);
  }
  std::size_t added_tokens() const override { return 2; }

 private:
  std::uint32_t start_;
  std::uint32_t end_;
};

// Only changes offsets, which this tokenizer does not report.
class OffsetsOnly final : public PostProcessor {
 public:
  void process(EncodedIds&) const override {}
  std::size_t added_tokens() const override { return 0; }
};

class Sequence final : public PostProcessor {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PostProcessor>> steps) : steps_(std::move(steps)) {}
  void process(EncodedIds& encoded) const override {
    for (const auto& step : steps_) step->process(encoded);
  }
  std::size_t added_tokens() const override {
    std::size_t count = 0;
    for (const auto& step : steps_) count += step->added_tokens();
    return count;
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> steps_;
};

// "$A", "$B:1", "[CLS]", "[CLS]:0" or {"Sequence": {...}} / {"SpecialToken": {...}}.
TemplatePiece read_template_piece(const Json& value, const std::string& where) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
      const std::string type_id = text.substr(colon + 1);
      if (type_id.empty() || type_id.find_first_not_of("0123456789") != std::string::npos) {
        fields::fail(where, "cannot read template piece " + fields::quoted(text));
      }
      text.resize(colon);
    }
    if (!text.empty() && text.front() == '$') {
      const std::string name = text.substr(1);
      if (name.empty() || name == "A" || name == "a" || name == "0") return {true, "A"};
      if (name == "B" || name == "b" || name == "1") return {true, "B"};
      fields::fail(where, "cannot read template piece " + fields::quoted(value.get<std::string>()));
    }
    if (text.empty()) fields::fail(where, "empty template piece");
    return {false, text};
  }
  fields::require_object(value, where);
  if (const Json* sequence = fields::find(value, "Sequence")) {
    const std::string id = fields::required_string(*sequence, "id", where + ".Sequence");
    if (id != "A" && id != "B") fields::fail(where + ".Sequence.id", "must be \"A\" or \"B\"");
    return {true, id};
  }
  if (const Json* special = fields::find(value, "SpecialToken")) {
    return {false, fields::required_string(*special, "id", where + ".SpecialToken")};
  }
  fields::fail(where, "must be a Sequence or a SpecialToken");
}

std::unique_ptr<PostProcessor> make_template(const Json& definition, const std::string& where) {
  std::map<std::string, std::vector<std::uint32_t>> tokens;
  if (const Json* list = fields::find(definition, "special_tokens")) {
    const std::string at = where + ".special_tokens";
    if (!list->is_object() && !list->is_array()) fields::fail(at, "must be an object");
    for (const auto& item : list->items()) {
      const Json& token = item.value();
      const std::string token_where = at + "[" + fields::quoted(list->is_object() ? item.key() : std::to_string(tokens.size())) + "]";
      const std::string id = fields::required_string(token, "id", token_where);
      const Json& ids = fields::required_array(token, "ids", token_where);
      const Json& names = fields::required_array(token, "tokens", token_where);
      if (ids.size() != names.size()) fields::fail(token_where, "ids and tokens must be of the same length");
      std::vector<std::uint32_t> values;
      for (const Json& v : ids) {
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
          fields::fail(token_where + ".ids", "must hold token ids");
        }
        values.push_back(v.get<std::uint32_t>());
      }
      tokens[id] = std::move(values);
    }
  }
  const Json* single = fields::find(definition, "single");
  if (!single) fields::fail(where, "missing field \"single\"");
  std::vector<TemplatePiece> pieces;
  if (single->is_string()) {
    // "[CLS] $A [SEP]": pieces separated by white space
    const std::string text = single->get<std::string>();
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto begin = text.find_first_not_of(" \t\n\r", pos);
      if (begin == std::string::npos) break;
      auto end = text.find_first_of(" \t\n\r", begin);
      if (end == std::string::npos) end = text.size();
      pieces.push_back(read_template_piece(Json(text.substr(begin, end - begin)), where + ".single"));
      pos = end;
    }
  } else if (single->is_array()) {
    for (std::size_t i = 0; i < single->size(); ++i) {
      pieces.push_back(read_template_piece((*single)[i], where + ".single[" + std::to_string(i) + "]"));
    }
  } else {
    fields::fail(where + ".single", "must be a list of template pieces");
  }
  for (const TemplatePiece& piece : pieces) {
    if (piece.is_sequence && piece.name == "B") fields::fail(where + ".single", "must not use sequence B");
    if (!piece.is_sequence && !tokens.count(piece.name)) {
      fields::fail(where, "special token " + fields::quoted(piece.name) + " of the template is not in special_tokens");
    }
  }
  return std::make_unique<TemplateProcessing>(std::move(pieces), std::move(tokens));
}

// ["token", id]
std::uint32_t read_token_pair(const Json& definition, std::string_view key, const std::string& where) {
  const Json& pair = fields::required_array(definition, key, where);
  if (pair.size() != 2 || !pair[0].is_string() || !pair[1].is_number_unsigned() ||
      pair[1].get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    fields::fail(where + "." + std::string(key), "must be a [token, id] pair");
  }
  return pair[1].get<std::uint32_t>();
}

std::size_t read_size(const Json& value, const std::string& where) {
  if (!value.is_number_unsigned()) fields::fail(where, "must be a non-negative integer");
  return value.get<std::size_t>();
}

}  // namespace

std::unique_ptr<PostProcessor> make_post_processor(const Json& definition, std::string_view where_view) {
  const std::string where(where_view);
  const std::string type = fields::type_of(definition, where);
  if (type == "TemplateProcessing") return make_template(definition, where);
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    return std::make_unique<Surround>(read_token_pair(definition, "cls", where), read_token_pair(definition, "sep", where));
  }
  if (type == "ByteLevel") return std::make_unique<OffsetsOnly>();
  if (type == "Sequence") {
    const Json& list = fields::required_array(definition, "processors", where);
    std::vector<std::unique_ptr<PostProcessor>> steps;
    for (std::size_t i = 0; i < list.size(); ++i) {
      steps.push_back(make_post_processor(list[i], where + ".processors[" + std::to_string(i) + "]"));
    }
    return std::make_unique<Sequence>(std::move(steps));
  }
  fields::fail(where, "unknown post-processor type " + fields::quoted(type));
}

Truncation read_truncation(const Json& definition) {
  const std::string where = "truncation";
  fields::require_object(definition, where);
  Truncation truncation;
  const Json* max_length = fields::find(definition, "max_length");
  if (!max_length) fields::fail(where, "missing field \"max_length\"");
  truncation.max_length = read_size(*max_length, where + ".max_length");
  const std::string direction = fields::string_or(definition, "direction", where, "Right");
  if (direction != "Right" && direction != "Left") fields::fail(where + ".direction", "must be \"Right\" or \"Left\"");
  truncation.from_left = direction == "Left";
  const std::string strategy = fields::string_or(definition, "strategy", where, "LongestFirst");
  if (strategy != "LongestFirst" && strategy != "OnlyFirst" && strategy != "OnlySecond") {
    fields::fail(where + ".strategy", "unknown truncation strategy " + fields::quoted(strategy));
  }
  truncation.only_second = strategy == "OnlySecond";
  if (const Json* stride = fields::find(definition, "stride")) read_size(*stride, where + ".stride");
  return truncation;
}

Padding read_padding(const Json& definition) {
  const std::string where = "padding";
  fields::require_object(definition, where);
  Padding padding;
  if (const Json* strategy = fields::find(definition, "strategy")) {
    if (strategy->is_object() && strategy->contains("Fixed")) {
      padding.fixed_length = read_size((*strategy)["Fixed"], where + ".strategy.Fixed");
    } else if (!(strategy->is_string() && strategy->get<std::string>() == "BatchLongest")) {
      fields::fail(where + ".strategy", "must be \"BatchLongest\" or {\"Fixed\": n}");
    }
  }
  if (const Json* multiple = fields::find(definition, "pad_to_multiple_of")) {
    padding.multiple_of = read_size(*multiple, where + ".pad_to_multiple_of");
  }
  const std::string direction = fields::string_or(definition, "direction", where, "Right");
  if (direction != "Right" && direction != "Left") fields::fail(where + ".direction", "must be \"Right\" or \"Left\"");
  padding.on_left = direction == "Left";
  if (fields::find(definition, "pad_id")) {
    padding.pad_id = fields::required_u32(definition, "pad_id", where);
    padding.has_pad_id = true;
  }
  return padding;
}

void truncate(EncodedIds& encoded, const Truncation& truncation, std::size_t reserved) {
  if (truncation.only_second) throw EncodeError("truncation error: second sequence not provided");
  // With more special tokens than max_length the limit wraps around and nothing is cut.
  std::size_t limit = truncation.max_length;
  if (reserved > 0) {
    if (reserved > limit) return;
    limit -= reserved;
  }
  if (encoded.ids.size() <= limit) return;
  if (truncation.from_left) {
    const auto drop = static_cast<std::ptrdiff_t>(encoded.ids.size() - limit);
    encoded.ids.erase(encoded.ids.begin(), encoded.ids.begin() + drop);
    encoded.special.erase(encoded.special.begin(), encoded.special.begin() + drop);
  } else {
    encoded.ids.resize(limit);
    encoded.special.resize(limit);
  }
}

void pad(EncodedIds& encoded, const Padding& padding) {
  std::size_t target = padding.fixed_length.value_or(encoded.ids.size());
  if (padding.multiple_of && *padding.multiple_of > 0 && target % *padding.multiple_of != 0) {
    target += *padding.multiple_of - target % *padding.multiple_of;
  }
  if (encoded.ids.size() >= target) return;
  const std::size_t missing = target - encoded.ids.size();
  if (padding.on_left) {
    encoded.ids.insert(encoded.ids.begin(), missing, padding.pad_id);
    encoded.special.insert(encoded.special.begin(), missing, true);
  } else {
    encoded.ids.insert(encoded.ids.end(), missing, padding.pad_id);
    encoded.special.insert(encoded.special.end(), missing, true);
  }
}

}  // namespace orvane::cortex::tokenizer
