/*
 * Turns the ids of an encoded text into their final form and reads the settings for doing so from
 * JSON. The read_* and make_* functions check a definition up front and raise a load failure
 * naming the place, so the later steps can rely on what was read. post_process() wraps the
 * encoding in a one-element part list, lets a processor rewrite that list, then joins the parts in
 * order. Throughout, `ids` and `special` run in parallel and have to change together. truncate()
 * takes the number of ids still to be added, which is what added_tokens() reports, so it belongs
 * before post_process(), while pad() measures the finished length.
 */
#include "service/tokenizer/post_processors.h"

#include "service/tokenizer/errors.h"
#include "service/tokenizer/json_fields.h"

#include <limits>
#include <map>

namespace orvane::cortex::service::tokenizer {
namespace {

using fields::Json;

// The ids come from the template and not from the text, so each one is flagged as special.
EncodedIds special_part(const std::vector<std::uint32_t>& ids) {
  return EncodedIds{ids, std::vector<bool>(ids.size(), true)};
}

// One element of a template: a sequence ("A" or "B") or the ids of a named special token.
struct TemplatePiece {
  // Decides how `name` is read: "A" or "B" when true, otherwise a key into the special token map.
  bool is_sequence;
  std::string name;
};
using Template = std::vector<TemplatePiece>;

// Builds a new part list by walking the template, with one output part per element. For a single
// template of [CLS] A [SEP] and text ids 7 8, the result is three parts: the ids of [CLS], then 7
// 8, then the ids of [SEP].
class TemplateProcessing final : public PostProcessor {
 public:
  TemplateProcessing(Template single, Template pair,
                     std::map<std::string, std::vector<std::uint32_t>> tokens)
      : single_(std::move(single)), pair_(std::move(pair)), tokens_(std::move(tokens)) {}

  void process(EncodedParts& parts) const override {
    // A template can name just A and B, so a third part would have no place in the output. This
    // can arise inside a Sequence, when an earlier step has already broken the text into several
    // parts.
    if (parts.size() > 2) {
      throw EncodeError("the template post-processor cannot take " + std::to_string(parts.size()) +
                        " sequences");
    }
    const Template& chosen = parts.size() == 1 ? single_ : pair_;
    EncodedParts out;
    for (const TemplatePiece& piece : chosen) {
      if (piece.is_sequence) {
        const std::size_t index = piece.name == "A" ? 0 : 1;
        // The pair template is used for any part count other than one, so the index is checked
        // against the parts really present before it is used.
        if (index >= parts.size())
          throw EncodeError("the template refers to a sequence B that is not there");
        // Copied and not moved, because a template may name the same sequence more than once.
        out.push_back(parts[index]);
        continue;
      }
      const auto token = tokens_.find(piece.name);
      if (token == tokens_.end()) {
        throw EncodeError("the template's special token " + fields::quoted(piece.name) +
                          " is not defined");
      }
      out.push_back(special_part(token->second));
    }
    // Assigned after the loop, so a throw halfway leaves the caller's parts as they were.
    parts = std::move(out);
  }
  // Counts the single template alone, since the figure describes one text. Sequence elements add
  // nothing; a special token adds as many ids as its definition lists, which may be more than one
  // or none.
  std::size_t added_tokens() const override {
    std::size_t count = 0;
    for (const TemplatePiece& piece : single_) {
      // at() throws for an unknown name, but make_template() has already refused a single template
      // with an undefined special token.
      if (!piece.is_sequence) count += tokens_.at(piece.name).size();
    }
    return count;
  }

 private:
  Template single_;
  Template pair_;
  std::map<std::string, std::vector<std::uint32_t>> tokens_;
};

// A start token before the first part and an end token after every part (BERT style);
// the RoBERTa style also opens every later part with the end token. The ids already in the
// parts count as text from here on.
class Surround final : public PostProcessor {
 public:
  Surround(std::uint32_t start, std::uint32_t end, bool reopen_later_parts)
      : start_(start), end_(end), reopen_(reopen_later_parts) {}
  void process(EncodedParts& parts) const override {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EncodedIds& part = parts[i];
      // assign() both clears earlier flags and brings the vector to the length of `ids`, so the
      // insertions below keep the two in step.
      part.special.assign(part.ids.size(), false);
      if (i == 0 || reopen_) {
        // With start 0, end 2 and parts {5 6} and {7}, the RoBERTa style gives {0 5 6 2} and {2 7
        // 2}; the BERT style gives {0 5 6 2} and {7 2}.
        part.ids.insert(part.ids.begin(), i == 0 ? start_ : end_);
        part.special.insert(part.special.begin(), true);
      }
      part.ids.push_back(end_);
      part.special.push_back(true);
    }
  }
  // One start and one end token, which is what a single part receives; further parts would gain
  // more.
  std::size_t added_tokens() const override { return 2; }

 private:
  std::uint32_t start_;
  std::uint32_t end_;
  bool reopen_;
};

// Only changes offsets, which this tokenizer does not report.
class OffsetsOnly final : public PostProcessor {
 public:
  void process(EncodedParts&) const override {}
  std::size_t added_tokens() const override { return 0; }
};

// Runs its steps in order on the same part list, so each step sees the parts left by the one
// before it. An empty step list changes nothing.
class Sequence final : public PostProcessor {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PostProcessor>> steps) : steps_(std::move(steps)) {}
  void process(EncodedParts& parts) const override {
    for (const auto& step : steps_) step->process(parts);
  }
  std::size_t added_tokens() const override {
    std::size_t count = 0;
    // Adds up what each step reports for a single text.
    for (const auto& step : steps_) count += step->added_tokens();
    return count;
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> steps_;
};

// {"Sequence": {"id": "A", "type_id": 0}} or {"SpecialToken": {"id": "[CLS]", "type_id": 0}}
TemplatePiece read_template_piece(const Json& value, const std::string& where) {
  fields::require_object(value, where);
  const Json* sequence = fields::find(value, "Sequence");
  const Json* special = fields::find(value, "SpecialToken");
  // Exactly one key is allowed, so after this test one of the two pointers is set and the other is
  // null, and the choice of `body` below is unambiguous.
  if (value.size() != 1 || (!sequence && !special))
    fields::fail(where, "must be a Sequence or a SpecialToken");
  const std::string at = where + (sequence ? ".Sequence" : ".SpecialToken");
  const Json& body = sequence ? *sequence : *special;
  fields::require_object(body, at);
  const std::string id = fields::required_string(body, "id", at);
  // Checked for presence and type, then dropped: the parts carry no type ids.
  fields::required_u32(body, "type_id", at);
  // process() takes any sequence name other than "A" as the second part, so other names have to be
  // refused here.
  if (sequence && id != "A" && id != "B") fields::fail(at + ".id", "must be \"A\" or \"B\"");
  return {sequence != nullptr, id};
}

Template read_template(const Json& definition, std::string_view key, const std::string& where) {
  const Json& list = fields::required_array(definition, key, where);
  Template pieces;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The index goes into the error path, so a bad third element of "single" is reported under
    // `where` + ".single[2]".
    pieces.push_back(read_template_piece(
        list[i], where + "." + std::string(key) + "[" + std::to_string(i) + "]"));
  }
  return pieces;
}

std::unique_ptr<PostProcessor> make_template(const Json& definition, const std::string& where) {
  const std::string at = where + ".special_tokens";
  const Json* list = fields::find(definition, "special_tokens");
  if (!list) fields::fail(where, "missing field \"special_tokens\"");
  if (!list->is_object()) fields::fail(at, "must be an object");
  std::map<std::string, std::vector<std::uint32_t>> tokens;
  for (const auto& [name, token] : list->items()) {
    const std::string token_where = at + "[" + fields::quoted(name) + "]";
    // "id" and "tokens" must be well formed but are not kept. Templates refer to a token by its
    // key in the object, and only the numeric ids reach the output.
    fields::required_string(token, "id", token_where);
    fields::required_array(token, "tokens", token_where);
    std::vector<std::uint32_t> ids;
    for (const Json& v : fields::required_array(token, "ids", token_where)) {
      // The range is tested on the 64-bit value before narrowing; 4294967296 would otherwise
      // silently turn into id 0.
      if (!v.is_number_unsigned() ||
          v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        fields::fail(token_where + ".ids", "must hold token ids");
      }
      ids.push_back(v.get<std::uint32_t>());
    }
    tokens[name] = std::move(ids);
  }
  Template single = read_template(definition, "single", where);
  Template pair = read_template(definition, "pair", where);
  for (const TemplatePiece& piece : single) {
    // The single template runs when there is one part, so a reference to B would have index 1 with
    // nothing behind it. Refusing it here turns a failure on each text into one at load time.
    if (piece.is_sequence && piece.name == "B")
      fields::fail(where + ".single", "must not use sequence B");
    if (!piece.is_sequence && !tokens.count(piece.name)) {
      fields::fail(where, "special token " + fields::quoted(piece.name) +
                              " of the template is not in special_tokens");
    }
  }
  return std::make_unique<TemplateProcessing>(std::move(single), std::move(pair),
                                              std::move(tokens));
}

// ["token", id]
std::uint32_t read_token_pair(const Json& definition, std::string_view key,
                              const std::string& where) {
  const Json& pair = fields::required_array(definition, key, where);
  // The size test has to come first, because indexing a const JSON array past its end is
  // undefined. The token text is checked for type but only the id is returned.
  if (pair.size() != 2 || !pair[0].is_string() || !pair[1].is_number_unsigned() ||
      pair[1].get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    fields::fail(where + "." + std::string(key), "must be a [token, id] pair");
  }
  return pair[1].get<std::uint32_t>();
}

}  // namespace

// Picks the processor by the "type" field and validates fields even when the result does not use
// them. A Sequence calls back into this function for its steps, so sequences may nest and error
// paths grow with each level.
std::unique_ptr<PostProcessor> make_post_processor(const Json& definition,
                                                   std::string_view where_view) {
  const std::string where(where_view);
  const std::string type = fields::type_of(definition, where);
  if (type == "TemplateProcessing") return make_template(definition, where);
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    // The format tells the two apart by their fields, whatever the type says: only the
    // RoBERTa form carries trim_offsets and add_prefix_space.
    const bool roberta =
        fields::find(definition, "trim_offsets") && fields::find(definition, "add_prefix_space");
    // Both fields must be present for the RoBERTa form; with just one of them the definition is
    // taken as BERT. Their values have no effect beyond the type check.
    if (roberta) {
      fields::required_bool(definition, "trim_offsets", where);
      fields::required_bool(definition, "add_prefix_space", where);
    }
    return std::make_unique<Surround>(read_token_pair(definition, "cls", where),
                                      read_token_pair(definition, "sep", where), roberta);
  }
  if (type == "ByteLevel") {
    fields::required_bool(definition, "add_prefix_space", where);
    fields::required_bool(definition, "trim_offsets", where);
    return std::make_unique<OffsetsOnly>();
  }
  if (type == "Sequence") {
    const Json& list = fields::required_array(definition, "processors", where);
    std::vector<std::unique_ptr<PostProcessor>> steps;
    for (std::size_t i = 0; i < list.size(); ++i) {
      steps.push_back(
          make_post_processor(list[i], where + ".processors[" + std::to_string(i) + "]"));
    }
    return std::make_unique<Sequence>(std::move(steps));
  }
  fields::fail(where, "unknown post-processor type " + fields::quoted(type));
}

void post_process(const PostProcessor& processor, EncodedIds& encoded) {
  EncodedParts parts;
  parts.push_back(std::move(encoded));
  processor.process(parts);
  // The vectors were moved from above, so they are reset to a known empty state before the parts
  // are appended.
  encoded = EncodedIds{};
  for (EncodedIds& part : parts) {
    encoded.ids.insert(encoded.ids.end(), part.ids.begin(), part.ids.end());
    encoded.special.insert(encoded.special.end(), part.special.begin(), part.special.end());
  }
}

Truncation read_truncation(const Json& definition) {
  const std::string where = "truncation";
  fields::require_object(definition, where);
  Truncation truncation;
  truncation.max_length = fields::required_size(definition, "max_length", where);
  const std::string strategy = fields::required_string(definition, "strategy", where);
  // "LongestFirst" and "OnlyFirst" need no separate flag, as they act alike when there is just one
  // sequence to shorten.
  if (strategy != "LongestFirst" && strategy != "OnlyFirst" && strategy != "OnlySecond") {
    fields::fail(where + ".strategy", "unknown truncation strategy " + fields::quoted(strategy));
  }
  truncation.only_second = strategy == "OnlySecond";
  // The stride only shapes the overflowing pieces, which are not kept.
  fields::required_size(definition, "stride", where);
  // Unlike in padding, the direction may be left out here and then means "Right".
  const std::string direction = fields::string_or(definition, "direction", where, "Right");
  if (direction != "Right" && direction != "Left")
    fields::fail(where + ".direction", "must be \"Right\" or \"Left\"");
  truncation.from_left = direction == "Left";
  return truncation;
}

Padding read_padding(const Json& definition) {
  const std::string where = "padding";
  fields::require_object(definition, where);
  Padding padding;
  const Json* strategy = fields::find(definition, "strategy");
  if (!strategy) fields::fail(where, "missing field \"strategy\"");
  // The object test precedes the lookup of "Fixed", and the size test refuses extra keys. Any
  // other shape has to be the plain string "BatchLongest", which leaves fixed_length unset.
  if (strategy->is_object() && strategy->size() == 1 && strategy->contains("Fixed")) {
    padding.fixed_length = fields::required_size(*strategy, "Fixed", where + ".strategy");
  } else if (!(strategy->is_string() && strategy->get<std::string>() == "BatchLongest")) {
    fields::fail(where + ".strategy", "must be \"BatchLongest\" or {\"Fixed\": n}");
  }
  const std::string direction = fields::required_string(definition, "direction", where);
  if (direction != "Right" && direction != "Left")
    fields::fail(where + ".direction", "must be \"Right\" or \"Left\"");
  padding.on_left = direction == "Left";
  if (fields::find(definition, "pad_to_multiple_of")) {
    padding.multiple_of = fields::required_size(definition, "pad_to_multiple_of", where);
  }
  padding.pad_id = fields::required_u32(definition, "pad_id", where);
  // The type id and token text are validated and discarded; padding writes pad_id alone.
  fields::required_u32(definition, "pad_type_id", where);
  fields::required_string(definition, "pad_token", where);
  return padding;
}

void truncate(EncodedIds& encoded, const Truncation& truncation, std::size_t reserved) {
  // Thrown before any length is looked at, so this strategy fails even for a text that would fit.
  if (truncation.only_second) throw EncodeError("truncation error: second sequence not provided");
  // With more special tokens than max_length the limit wraps around and nothing is cut.
  std::size_t limit = truncation.max_length;
  if (reserved > 0) {
    if (reserved > limit) return;
    // With max_length 8 and 2 reserved, the limit is 6: ten ids lose their last four, or their
    // first four when cutting from the left. When reserved equals max_length the limit is 0 and no
    // text ids remain.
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
  // Without a fixed length the target is the text's own length, so padding then comes from
  // multiple_of alone.
  std::size_t target = padding.fixed_length.value_or(encoded.ids.size());
  // Rounds the target up to the next multiple: 10 with a multiple of 8 becomes 16, and a fixed
  // length of 5 becomes 8. A multiple of zero is skipped, since the remainder would divide by
  // zero.
  if (padding.multiple_of && *padding.multiple_of > 0 && target % *padding.multiple_of != 0) {
    target += *padding.multiple_of - target % *padding.multiple_of;
  }
  // Padding never shortens; a text already longer than the target stays whole.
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

}  // namespace orvane::cortex::service::tokenizer
