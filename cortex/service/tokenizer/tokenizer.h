#pragma once

// The tokenizer of the text encoders: reads a tokenizer definition document (the
// tokenizer.json format: normalizer, pre-tokenizer, vocabulary model, added tokens,
// post-processor, truncation and padding) and encodes texts into token ids exactly as
// the definition prescribes. A loaded tokenizer is immutable and may be shared by threads.

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvane::cortex::service::tokenizer {

struct Encoding {
  std::vector<std::uint32_t> ids;
  // For each id: true when the post-processor added it (template tokens, padding) rather
  // than the text producing it. An added token written in the text itself is not marked.
  std::vector<bool> special;
  // How many ids the definition's padding put after the text's ids (0 for left padding).
  std::size_t padded_after = 0;
};

// The largest shipped definition (a multilingual vocabulary) is about 34 MB; twice that is
// room for any definition the encoders can use.
inline constexpr std::uint64_t kMaxDefinitionBytes = 64ULL * 1024 * 1024;

class Tokenizer {
 public:
  // Parses a definition document. Failures read "failed to load tokenizer: {reason}".
  static base::Result<Tokenizer> from_json(std::string_view document);
  // Reads and parses a definition file through one checked descriptor; a read failure gives
  // the system's error text ("No such file or directory", "Is a directory"), and a file that
  // is not a regular file or holds more than kMaxDefinitionBytes is refused with the reason
  // ("not a regular file (a FIFO)", "file is larger than {n} bytes") without waiting.
  static base::Result<Tokenizer> from_file(const std::filesystem::path& path);

  // Encodes one text (UTF-8) with the post-processor's special tokens, truncation and
  // padding applied as the definition declares them.
  base::Result<Encoding> encode(std::string_view text) const;

  // What encode(text) gives in its first `wanted` ids and its end token, reading no more of a
  // long text than those ids need where the definition makes the ids of a text's start final
  // (truncation and padding on the right, and every normalizer, pre-tokenizer and added token
  // of a kind decided a bounded way past its place): the text is read a growing prefix at a
  // time (text_windows.h), and only the words that what follows a prefix cannot change count
  // (open_end.h). Any other definition, and a text whose prefixes give too few ids for less
  // than half of what reading it whole costs, is read whole; a text is refused only where
  // encode() refuses it.
  base::Result<Encoding> encode_start(std::string_view text, std::size_t wanted) const;

  // The padding block's pad_id when the definition has one, else the id of an added token
  // named "<pad>", else none.
  std::optional<std::uint32_t> pad_id() const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace orvane::cortex::service::tokenizer
