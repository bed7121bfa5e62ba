#pragma once

// What happens to the ids of an encoded text afterwards: truncation, the post-processor's
// special tokens, padding. The `special` flags mark ids that were not produced from the
// text (template tokens and padding).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::tokenizer {

struct EncodedIds {
  std::vector<std::uint32_t> ids;
  std::vector<bool> special;
};

// Post-processors pass a list of parts along: the text's encoding to begin with, then
// whatever parts each step produces (a template yields one part per element, so a step
// that follows it sees several). The parts are joined at the end.
using EncodedParts = std::vector<EncodedIds>;

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual void process(EncodedParts& parts) const = 0;
  // How many ids process() adds to a single text.
  virtual std::size_t added_tokens() const = 0;
};

// Runs `processor` on a single text's encoding and joins the resulting parts.
void post_process(const PostProcessor& processor, EncodedIds& encoded);

std::unique_ptr<PostProcessor> make_post_processor(const nlohmann::json& definition,
                                                   std::string_view where);

struct Truncation {
  std::size_t max_length = 0;
  bool from_left = false;    // direction "Left": keep the end of the sequence
  bool only_second = false;  // strategy "OnlySecond": impossible for a single sequence
};

struct Padding {
  std::optional<std::size_t> fixed_length;  // strategy {"Fixed": n}; else the batch's longest
  std::optional<std::size_t> multiple_of;
  bool on_left = false;
  std::uint32_t pad_id = 0;
};

Truncation read_truncation(const nlohmann::json& definition);
Padding read_padding(const nlohmann::json& definition);

// Shortens `encoded` so that, with `reserved` ids still to be added, it fits max_length.
void truncate(EncodedIds& encoded, const Truncation& truncation, std::size_t reserved);
void pad(EncodedIds& encoded, const Padding& padding);

}  // namespace orvane::cortex::service::tokenizer
