/*
 * Turns the prompt file's JSON into typed records in two stages. The library's event parser drives
 * TreeBuilder, which keeps the whole text as a Node tree; then the read functions descend from the
 * file record through its profiles to their tasks, each copying values out of the tree. A fault
 * travels back up as a message that starts with its path, and the first one ends the reading. Only
 * the shape is checked here: the version number, the default id and the set of severity levels are
 * taken as they come.
 */
#include "service/image_analysis/prompt_file_reader.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace orvane::cortex::service::image_analysis {

namespace {

// A JSON value whose objects keep every member in file order, repeats included, so that the
// record reader can refuse a repeated key where the generic JSON value would keep one.
struct Node {
  // Tells which one of the value fields below counts; the others keep their defaults. The parser
  // reports a number without a minus sign as Unsigned and one with it as Integer.
  enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
  Node() = default;
  explicit Node(Kind kind) : kind(kind) {}

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0.0;
  std::string text;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
};

// Deep enough for any prompt file; deeper input is refused before it can exhaust the stack.
constexpr std::size_t kMaxDepth = 128;

// Receives the parser's events in text order. Values are placed in the innermost open container,
// and a handler that returns false stops the parse. The root is complete only once the parse has
// succeeded.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(Node{}); }
  bool boolean(bool value) override {
    Node node(Node::Kind::Boolean);
    node.boolean = value;
    return add(std::move(node));
  }
  bool number_integer(number_integer_t value) override {
    Node node(Node::Kind::Integer);
    node.integer = value;
    return add(std::move(node));
  }
  bool number_unsigned(number_unsigned_t value) override {
    Node node(Node::Kind::Unsigned);
    node.unsigned_integer = value;
    return add(std::move(node));
  }
  // Whole numbers too large for 64 bits also arrive here, so read_u32 later reports them as a
  // wrong type, not as out of range. The number's source text is not kept.
  bool number_float(number_float_t value, const string_t&) override {
    Node node(Node::Kind::Float);
    node.floating = value;
    return add(std::move(node));
  }
  // The parser lets a handler move out of the string it passes, which saves a copy.
  bool string(string_t& value) override {
    Node node(Node::Kind::String);
    node.text = std::move(value);
    return add(std::move(node));
  }
  // JSON text never raises this event, but the base class requires the handler.
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Node(Node::Kind::Object)); }
  // One pending key is enough at any depth: the value's event follows directly, and place() uses
  // the key up before a nested object can send keys of its own.
  bool key(string_t& name) override {
    pending_key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node(Node::Kind::Array)); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    std::string text = error.what();
    // The library's own tag ("[json.exception.parse_error.101] ") says nothing to a reader.
    if (auto tag_end = text.find("] ");
        !text.empty() && text.front() == '[' && tag_end != std::string::npos) {
      text.erase(0, tag_end + 2);
    }
    return fail(std::move(text));
  }

  const std::string& error() const { return error_; }
  Node take_root() { return std::move(root_); }

 private:
  // Keeps the first message and returns false, so that a handler can report and stop the parse in
  // one statement.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Places a value in the open container (or as the root) and answers where it went.
  Node* place(Node node) {
    // Nothing is open only for the top-level value, which becomes the root.
    if (open_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    Node& parent = *open_.back();
    if (parent.kind == Node::Kind::Array) {
      parent.items.push_back(std::move(node));
      return &parent.items.back();
    }
    // The key is moved out and has no meaning until the next key event sets it again.
    parent.members.emplace_back(std::move(pending_key_), std::move(node));
    return &parent.members.back().second;
  }

  // For values that hold no others: they are placed but never pushed, so the open container stays
  // the same.
  bool add(Node node) {
    place(std::move(node));
    return true;
  }

  // Only the innermost open container grows, so the pointers to the outer ones stay valid.
  bool open(Node node) {
    // Tested before the container is placed: 128 nested containers pass and the 129th is refused.
    if (open_.size() >= kMaxDepth) {
      return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    open_.push_back(place(std::move(node)));
    return true;
  }

  // The pointer has to go before the parent takes its next value, because that push may reallocate
  // the parent's storage and move the node just closed.
  bool close() {
    open_.pop_back();
    return true;
  }

  Node root_;
  // The chain from the root to the innermost open container. The first entry points at `root_`, so
  // the builder must not be moved or copied during a parse.
  std::vector<Node*> open_;
  std::string pending_key_;
  std::string error_;
};

// Either the value read or a message that already carries its path.
template <typename T>
using Read = base::Expected<T, std::string>;

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Boolean: return node.boolean ? "boolean true" : "boolean false";
    case Node::Kind::Integer: return "integer " + std::to_string(node.integer);
    case Node::Kind::Unsigned: return "integer " + std::to_string(node.unsigned_integer);
    case Node::Kind::Float: return "floating point " + nlohmann::json(node.floating).dump();
    // Dumping through the library quotes the text and escapes control characters, so the message
    // stays on one line. The parser has already refused invalid UTF-8, on which dump() would
    // throw.
    case Node::Kind::String: return "string " + nlohmann::json(node.text).dump();
    case Node::Kind::Array: return "a sequence";
    case Node::Kind::Object: return "a map";
  }
  return "a value";
}

// The path is empty only for the top-level record, whose messages then go without a prefix.
std::string at(const std::string& where, const std::string& message) {
  return where.empty() ? message : where + ": " + message;
}

// Returns the bare error type, which converts to the result of any reader. A number given for an
// id reads "profiles[0].id: invalid type: integer 5, expected a string".
base::Unexpected<std::string> invalid_type(const std::string& where, const Node& node,
                                           std::string_view expected) {
  return base::unexpected(
      at(where, "invalid type: " + describe(node) + ", expected " + std::string(expected)));
}

Read<std::string> read_text(const Node& node, const std::string& where) {
  if (node.kind != Node::Kind::String) return invalid_type(where, node, "a string");
  return node.text;
}

// An absent key and an explicit null both give an empty optional; any other kind but a string is
// still refused.
Read<std::optional<std::string>> read_optional_text(const Node* node, const std::string& where) {
  if (node == nullptr || node->kind == Node::Kind::Null) return std::optional<std::string>();
  auto text = read_text(*node, where);
  if (!text) return base::unexpected(std::move(text).error());
  return std::optional<std::string>(std::move(text).value());
}

// 4294967295 is accepted. 4294967296 and -1 are integers out of range and give "invalid value",
// while 1.0 is a float and gives "invalid type".
Read<std::uint32_t> read_u32(const Node& node, const std::string& where) {
  if (node.kind == Node::Kind::Unsigned &&
      node.unsigned_integer <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(node.unsigned_integer);
  }
  if (node.kind == Node::Kind::Unsigned || node.kind == Node::Kind::Integer) {
    return base::unexpected(
        at(where, "invalid value: " + describe(node) + ", expected an unsigned 32-bit integer"));
  }
  return invalid_type(where, node, "an unsigned 32-bit integer");
}

// Within a map a repeated key keeps its last value.
Read<std::map<std::string, std::string, std::less<>>> read_text_map(const Node& node,
                                                                    const std::string& where) {
  if (node.kind != Node::Kind::Object) return invalid_type(where, node, "a map");
  std::map<std::string, std::string, std::less<>> map;
  for (const auto& [key, value] : node.members) {
    // The key becomes part of the path, so a fault names the entry, as in "severity_append.high"
    // after the path of its task.
    auto text = read_text(value, where + "." + key);
    if (!text) return base::unexpected(std::move(text).error());
    map[key] = std::move(text).value();
  }
  return map;
}

// The values of a record's fields in field order, each null when absent; written either as
// an object (unknown keys skipped, a repeated key refused) or as an array of all its values.
template <std::size_t N>
Read<std::array<const Node*, N>> record_fields(const Node& node, std::string_view name,
                                               const std::array<std::string_view, N>& fields,
                                               const std::string& where) {
  const std::string record = "struct " + std::string(name);
  std::array<const Node*, N> values{};
  // The array form has no names, so its length must be exact and optional fields count too: a
  // profile without a display name is written with null in second place.
  if (node.kind == Node::Kind::Array) {
    if (node.items.size() != N) {
      return base::unexpected(at(where, "invalid length " + std::to_string(node.items.size()) +
                                            ", expected " + record + " with " + std::to_string(N) +
                                            " elements"));
    }
    for (std::size_t i = 0; i < N; ++i) values[i] = &node.items[i];
    return values;
  }
  if (node.kind != Node::Kind::Object) return invalid_type(where, node, record);
  for (const auto& [key, value] : node.members) {
    for (std::size_t i = 0; i < N; ++i) {
      if (key != fields[i]) continue;
      // The pointer marks the field as seen whatever its value, so a repeat is refused even when
      // the first value was null.
      if (values[i] != nullptr) {
        return base::unexpected(at(where, "duplicate field \"" + key + "\" in " + record));
      }
      // The results point into the node, so the tree must stay alive and unchanged until the
      // fields have been read.
      values[i] = &value;
    }
  }
  return values;
}

base::Unexpected<std::string> missing(const std::string& where, std::string_view field,
                                      std::string_view name) {
  return base::unexpected(
      at(where, "missing field \"" + std::string(field) + "\" in struct " + std::string(name)));
}

// Joins "profiles[0]" and "id" to "profiles[0].id"; at the top level the field name stands alone.
std::string member_path(const std::string& where, std::string_view field) {
  return where.empty() ? std::string(field) : where + "." + std::string(field);
}

// Reads the fields of one record into their targets, in field order, keeping the first fault.
template <std::size_t N>
class FieldReader {
 public:
  // Keeps references to the values, the names and the path, so the caller must hold all three in
  // variables that outlive the reader; a temporary would dangle.
  FieldReader(const std::array<const Node*, N>& values,
              const std::array<std::string_view, N>& names, std::string_view record,
              const std::string& where)
      : values_(values), names_(names), record_(record), where_(where) {}

  // The reader is called with the node and its path and returns a Read of the target's type. On a
  // fault the target is left untouched and the message is stored for fault().
  template <typename T, typename Reader>
  bool required(std::size_t index, T& target, Reader reader) {
    // A null pointer means the key was absent. A null written in the file is a node and goes to
    // the reader, which reports the wrong kind.
    if (values_[index] == nullptr) {
      fault_ = missing(where_, names_[index], record_).error;
      return false;
    }
    auto read = reader(*values_[index], member_path(where_, names_[index]));
    if (!read) {
      fault_ = std::move(read).error();
      return false;
    }
    target = std::move(read).value();
    return true;
  }

  bool optional_text(std::size_t index, std::optional<std::string>& target) {
    auto read = read_optional_text(values_[index], member_path(where_, names_[index]));
    if (!read) {
      fault_ = std::move(read).error();
      return false;
    }
    target = std::move(read).value();
    return true;
  }

  // Moves the message out, so it is meant to be called once, after a read has returned false.
  base::Unexpected<std::string> fault() { return base::unexpected(std::move(fault_)); }

 private:
  const std::array<const Node*, N>& values_;
  const std::array<std::string_view, N>& names_;
  std::string_view record_;
  const std::string& where_;
  std::string fault_;
};

Read<SimpleTaskPrompt> read_simple_task(const Node& node, const std::string& where) {
  static constexpr std::string_view kName = "SimpleTaskPrompt";
  // The order is part of the format, as the array form relies on it, and the indexes passed to
  // required() below must follow it.
  static constexpr std::array<std::string_view, 3> kNames = {"system", "instruction",
                                                             "return_instruction"};
  auto found = record_fields(node, kName, kNames, where);
  if (!found) return base::unexpected(std::move(found).error());
  FieldReader fields(found.value(), kNames, kName, where);
  SimpleTaskPrompt task;
  // The && chain stops at the first field that fails, so the stored message is the earliest fault
  // in field order, not in file order.
  if (fields.required(0, task.system, read_text) &&
      fields.required(1, task.instruction, read_text) &&
      fields.required(2, task.return_instruction, read_text)) {
    return task;
  }
  return fields.fault();
}

// Both rated tasks have the same fields; the name only serves the error messages.
Read<RatedTaskPrompt> read_rated_task(const Node& node, std::string_view name,
                                      const std::string& where) {
  static constexpr std::array<std::string_view, 4> kNames = {"system", "severity_append",
                                                             "instruction", "return_instruction"};
  auto found = record_fields(node, name, kNames, where);
  if (!found) return base::unexpected(std::move(found).error());
  FieldReader fields(found.value(), kNames, name, where);
  RatedTaskPrompt task;
  if (fields.required(0, task.system, read_text) &&
      fields.required(1, task.severity_append, read_text_map) &&
      fields.required(2, task.instruction, read_text) &&
      fields.required(3, task.return_instruction, read_text)) {
    return task;
  }
  return fields.fault();
}

// Fixes the record name, which gives the two-parameter form that FieldReader::required calls.
Read<RatedTaskPrompt> read_score_task(const Node& node, const std::string& where) {
  return read_rated_task(node, "ScoreTaskPrompt", where);
}

Read<RatedTaskPrompt> read_analyze_task(const Node& node, const std::string& where) {
  return read_rated_task(node, "AnalyzeTaskPrompt", where);
}

Read<PromptProfile> read_profile(const Node& node, const std::string& where) {
  static constexpr std::string_view kName = "PromptProfile";
  static constexpr std::array<std::string_view, 5> kNames = {"id", "display_name", "describe",
                                                             "score", "analyze"};
  auto found = record_fields(node, kName, kNames, where);
  if (!found) return base::unexpected(std::move(found).error());
  FieldReader fields(found.value(), kNames, kName, where);
  PromptProfile profile;
  // Only the display name may be missing or null; the id and all three tasks are required.
  if (fields.required(0, profile.id, read_text) && fields.optional_text(1, profile.display_name) &&
      fields.required(2, profile.describe, read_simple_task) &&
      fields.required(3, profile.score, read_score_task) &&
      fields.required(4, profile.analyze, read_analyze_task)) {
    return profile;
  }
  return fields.fault();
}

Read<std::vector<PromptProfile>> read_profiles(const Node& node, const std::string& where) {
  if (node.kind != Node::Kind::Array) return invalid_type(where, node, "a sequence");
  std::vector<PromptProfile> profiles;
  profiles.reserve(node.items.size());
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    // The index counts from zero, so a fault in the third profile begins with "profiles[2]". An
    // empty list is accepted here.
    auto profile = read_profile(node.items[i], where + "[" + std::to_string(i) + "]");
    if (!profile) return base::unexpected(std::move(profile).error());
    profiles.push_back(std::move(profile).value());
  }
  return profiles;
}

Read<PromptFile> read_file(const Node& node) {
  static constexpr std::string_view kName = "PromptFile";
  static constexpr std::array<std::string_view, 3> kNames = {"schema_version", "default_profile_id",
                                                             "profiles"};
  // A named variable because FieldReader keeps a reference to it; empty, so paths start at the
  // field name.
  const std::string where;
  auto found = record_fields(node, kName, kNames, where);
  if (!found) return base::unexpected(std::move(found).error());
  FieldReader fields(found.value(), kNames, kName, where);
  PromptFile file;
  // Any number that fits 32 bits is accepted; the version is stored, not compared.
  if (fields.required(0, file.schema_version, read_u32) &&
      fields.required(1, file.default_profile_id, read_text) &&
      fields.required(2, file.profiles, read_profiles)) {
    return file;
  }
  return fields.fault();
}

}  // namespace

base::Expected<PromptFile, std::string> read_prompt_file(std::string_view json_text) {
  // The library would skip a byte order mark silently; the file format has none.
  if (json_text.starts_with("\xEF\xBB\xBF")) {
    // Worded with a line and column, like the parser's own messages.
    return base::unexpected(
        std::string("a byte order mark at line 1, column 1 is not allowed before the JSON value"));
  }
  TreeBuilder builder;
  // The last argument makes the parser refuse anything but white space after the value. Comments
  // are refused too, as the library does not skip them unless told to.
  if (!nlohmann::json::sax_parse(json_text, &builder, nlohmann::json::input_format_t::json, true)) {
    return base::unexpected(builder.error());
  }
  // The tree is a temporary that lives until read_file returns, which is enough because the
  // records hold copies of the texts.
  return read_file(builder.take_root());
}

}  // namespace orvane::cortex::service::image_analysis
