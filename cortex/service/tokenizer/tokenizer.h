#pragma once

// The tokenizer of the text encoders: reads a tokenizer definition document (the
// tokenizer.json format: normalizer, pre-tokenizer, vocabulary model, added tokens,
// post-processor, truncation and padding) and encodes texts into token ids exactly as
// the definition prescribes. A loaded tokenizer is immutable and may be shared by threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvane::cortex::tokenizer {

// A value or the message of the failure that prevented it.
template <class T>
class Result {
 public:
  static Result success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
  static Result failure(std::string message) { return Result(std::in_place_index<1>, std::move(message)); }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const std::string& error() const { return std::get<1>(state_); }

 private:
  template <std::size_t I, class V>
  Result(std::in_place_index_t<I> tag, V&& v) : state_(tag, std::forward<V>(v)) {}
  std::variant<T, std::string> state_;
};

struct Encoding {
  std::vector<std::uint32_t> ids;
  // For each id: true when the post-processor added it (template tokens, padding) rather
  // than the text producing it. An added token written in the text itself is not marked.
  std::vector<bool> special;
};

class Tokenizer {
 public:
  // Parses a definition document. Failures read "failed to load tokenizer: {reason}".
  static Result<Tokenizer> from_json(std::string_view document);
  // Reads and parses a definition file; a read failure gives the system's error text.
  static Result<Tokenizer> from_file(const std::filesystem::path& path);

  // Encodes one text (UTF-8) with the post-processor's special tokens, truncation and
  // padding applied as the definition declares them.
  Result<Encoding> encode(std::string_view text) const;

  // The padding block's pad_id when the definition has one, else the id of an added token
  // named "<pad>", else none.
  std::optional<std::uint32_t> pad_id() const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace orvane::cortex::tokenizer
