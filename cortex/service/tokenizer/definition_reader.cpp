/*
 * Parses a tokenizer definition into a JSON tree while diverting the model's vocabulary and merges
 * into plain tables, so no JSON value is built for each of their entries. The scanner calls the
 * handler once per JSON event, and a callback that returns false stops the scan with a message
 * kept in error_. Two pieces of state steer the callbacks: a stack of the open tree containers,
 * and a capture state for the part being diverted. Diverted containers do not go on the stack.
 * read_definition runs the scan and turns a failure into a LoadError.
 */
#include "service/tokenizer/definition_reader.h"

#include "service/tokenizer/errors.h"
#include "service/tokenizer/json_scanner.h"

#include <cstdint>
#include <limits>

namespace orvane::cortex::service::tokenizer {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxDepth = 128;

// Builds the JSON tree, except that model.vocab and model.merges go into ModelTables.
class DefinitionHandler final : public JsonEvents {
 public:
  explicit DefinitionHandler(Definition& out) : out_(out) {}

  const std::string& error() const { return error_; }

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool value) override { return scalar(Json(value)); }
  bool number_integer(std::int64_t value) override {
    if (capture_ == Capture::VocabIds) return fail_capture();
    if (capture_ == Capture::ScoreEntry) return score(static_cast<double>(value));
    return scalar(Json(value));
  }
  bool number_unsigned(std::uint64_t value) override {
    if (capture_ == Capture::VocabIds) {
      // 4294967295 is the largest id accepted.
      if (value > std::numeric_limits<std::uint32_t>::max())
        return fail("model.vocab: id " + std::to_string(value) + " is out of range");
      out_.tables.vocab_ids.assign(pending_key_, static_cast<std::uint32_t>(value));
      return true;
    }
    if (capture_ == Capture::ScoreEntry) return score(static_cast<double>(value));
    return scalar(Json(value));
  }
  bool number_float(double value) override {
    if (capture_ == Capture::ScoreEntry) return score(value);
    return scalar(Json(value));
  }
  bool string(std::string& value) override {
    switch (capture_) {
      case Capture::None: return scalar(Json(std::move(value)));
      case Capture::ScoreEntry:
        if (entry_items_ != 0) return fail_capture();
        // The token is stored with a placeholder score, which score() overwrites when the number
        // follows.
        out_.tables.vocab_scores.emplace_back(std::move(value), 0.0);
        ++entry_items_;
        return true;
      case Capture::Merges:
        // The first entry fixes the form of the whole list; a string after a pair is refused here,
        // and a pair after a string in start_array.
        if (out_.tables.merges_form == ModelTables::MergesForm::Pairs) return fail_capture();
        out_.tables.merges_form = ModelTables::MergesForm::Lines;
        out_.tables.merge_lines.push_back(std::move(value));
        return true;
      case Capture::MergePair:
        if (entry_items_ == 0) {
          out_.tables.merge_pairs.emplace_back(std::move(value), std::string());
        } else if (entry_items_ == 1) {
          out_.tables.merge_pairs.back().second = std::move(value);
        } else {
          return fail_capture();
        }
        ++entry_items_;
        return true;
      default: return fail_capture();
    }
  }
  bool start_object() override {
    if (!enter()) return false;
    if (capture_ != Capture::None) {
      if (capture_ == Capture::VocabPending) {
        capture_ = Capture::VocabIds;
        out_.tables.vocab_form = ModelTables::VocabForm::Ids;
        return true;
      }
      return fail_capture();
    }
    return open(Json::object());
  }
  bool key(std::string& value) override {
    if (capture_ == Capture::VocabIds) {
      pending_key_ = std::move(value);
      return true;
    }
    if (capture_ != Capture::None) return fail_capture();
    pending_key_ = std::move(value);
    // A repeated key replaces the earlier value.
    stack_.back().value->erase(pending_key_);
    // A second "model" key also drops the tables filled by the first, so the two models cannot
    // mix.
    if (stack_.size() == 1 && pending_key_ == "model") out_.tables = ModelTables{};
    // The model's vocabulary and merges are streamed into tables.
    if (stack_.size() == 2 && stack_.back().is_model) {
      ModelTables& tables = out_.tables;
      if (pending_key_ == "vocab") {
        tables.vocab_form = ModelTables::VocabForm::Absent;
        tables.vocab_ids = StringIdMap{};
        tables.vocab_scores.clear();
        capture_ = Capture::VocabPending;
      } else if (pending_key_ == "merges") {
        tables.merges_form = ModelTables::MergesForm::Absent;
        tables.merges_listed = false;
        tables.merge_lines.clear();
        tables.merge_pairs.clear();
        capture_ = Capture::MergesPending;
      }
    }
    return true;
  }
  bool end_object() override {
    leave();
    // The id map is the only diverted object, and it has no frame to pop.
    if (capture_ == Capture::VocabIds) {
      capture_ = Capture::None;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  bool start_array() override {
    if (!enter()) return false;
    switch (capture_) {
      case Capture::None: return open(Json::array());
      case Capture::VocabPending:
        capture_ = Capture::Scores;
        out_.tables.vocab_form = ModelTables::VocabForm::Scores;
        return true;
      case Capture::MergesPending:
        capture_ = Capture::Merges;
        // Records that a list was present even if it turns out empty, since the form is set only
        // by the first entry.
        out_.tables.merges_listed = true;
        return true;
      case Capture::Scores:
        capture_ = Capture::ScoreEntry;
        entry_items_ = 0;
        return true;
      case Capture::Merges:
        if (out_.tables.merges_form == ModelTables::MergesForm::Lines) return fail_capture();
        out_.tables.merges_form = ModelTables::MergesForm::Pairs;
        capture_ = Capture::MergePair;
        entry_items_ = 0;
        return true;
      default: return fail_capture();
    }
  }
  bool end_array() override {
    leave();
    switch (capture_) {
      case Capture::None: stack_.pop_back(); return true;
      case Capture::ScoreEntry:
        // Catches entries that are too short, such as ["a"]. Ones that are too long, such as ["a",
        // 1, 2], already fail in score() at the third item.
        if (entry_items_ != 2) return fail_capture();
        capture_ = Capture::Scores;
        return true;
      case Capture::MergePair:
        if (entry_items_ != 2) return fail_capture();
        capture_ = Capture::Merges;
        return true;
      case Capture::Scores:
      case Capture::Merges: capture_ = Capture::None; return true;
      default: return fail_capture();
    }
  }

 private:
  enum class Capture {
    None,
    VocabPending,  // key "vocab" seen, value not yet started
    VocabIds,      // inside {"token": id}
    Scores,        // inside [[token, score], ...]
    ScoreEntry,    // inside one [token, score]
    MergesPending,
    Merges,     // inside the merges list
    MergePair,  // inside one ["a", "b"]
  };

  // The pointer stays good while its container is open: the parent receives no new value until
  // this one is closed and its frame popped.
  struct Frame {
    Json* value;
    bool is_model;
  };

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // Picks the message from the current capture state, so it has to run before that state is
  // changed.
  bool fail_capture() {
    if (capture_ == Capture::VocabIds)
      return fail("model.vocab: every id must be a non-negative integer");
    if (capture_ == Capture::Scores || capture_ == Capture::ScoreEntry) {
      return fail("model.vocab: every entry must be a [token, score] pair");
    }
    return fail("model.merges: entries must all be \"a b\" strings or all [\"a\", \"b\"] pairs");
  }

  // Diverted containers count too: the document is level 1, the model 2, a score list 3 and each
  // entry in it 4. Level 128 is accepted and 129 refused.
  bool enter() {
    if (++depth_ > kMaxDepth)
      return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    return true;
  }
  void leave() { --depth_; }

  bool score(double value) {
    if (entry_items_ != 1) return fail_capture();
    out_.tables.vocab_scores.back().second = value;
    ++entry_items_;
    return true;
  }

  // A scalar in the tree (captured positions only take the values handled above).
  bool scalar(Json value) {
    // A number, boolean or null given for vocab or merges ends the capture and goes into the tree,
    // with the table form still Absent, which lets the model's constructor reject it.
    if (capture_ == Capture::VocabPending || capture_ == Capture::MergesPending)
      capture_ = Capture::None;
    if (capture_ != Capture::None) return fail_capture();
    if (stack_.empty()) return fail("the document must be a JSON object");
    insert(std::move(value));
    return true;
  }

  Json* insert(Json value) {
    Json& parent = *stack_.back().value;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // pending_key_ still belongs to this parent, because an object's key arrives directly before
    // its value.
    Json& slot = parent[pending_key_];
    slot = std::move(value);
    return &slot;
  }

  bool open(Json container) {
    if (stack_.empty()) {
      if (!container.is_object()) return fail("the document must be a JSON object");
      out_.document = std::move(container);
      stack_.push_back({&out_.document, false});
      return true;
    }
    // Only an object under the top-level key "model" qualifies. Size 1 means that the document is
    // the only open container.
    const bool is_model = stack_.size() == 1 && pending_key_ == "model" && container.is_object();
    if (capture_ == Capture::VocabPending || capture_ == Capture::MergesPending)
      capture_ = Capture::None;
    Json* value = insert(std::move(container));
    stack_.push_back({value, is_model});
    return true;
  }

  Definition& out_;
  std::vector<Frame> stack_;
  std::string pending_key_;
  std::string error_;
  Capture capture_ = Capture::None;
  std::size_t depth_ = 0;
  int entry_items_ = 0;
};

}  // namespace

Definition read_definition(std::string_view bytes) {
  // Only white space may come before the object (no byte order mark, no other value).
  std::size_t first = 0;
  while (first < bytes.size() && (bytes[first] == ' ' || bytes[first] == '\t' ||
                                  bytes[first] == '\n' || bytes[first] == '\r')) {
    ++first;
  }
  if (first == bytes.size()) throw LoadError("the document is empty");
  if (bytes[first] != '{') throw LoadError("the document must be a JSON object");

  Definition definition;
  DefinitionHandler handler(definition);
  // The handler holds a reference to definition and pointers into its document, so definition must
  // stay in place until the scan ends.
  const ScanResult result = scan_json(bytes, handler);
  // When the handler stopped the scan, its own message tells the reason; otherwise the scanner
  // reports the error.
  if (!result.ok) throw LoadError(result.stopped_by_handler ? handler.error() : result.error);
  return definition;
}

}  // namespace orvane::cortex::service::tokenizer
