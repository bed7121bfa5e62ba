/*
 * Builds the strings and failure records around a batch's items: context lines for the prompt,
 * text blocks for a repair prompt, and failures for items the model left out. The index in each
 * record ties a failure to its image from the reply to the repair request, so none of these
 * helpers renumber.
 */
#include "service/providers/task/batch_items.h"

#include "base/unicode_text.h"

namespace orvane::cortex::service::providers::task {

using http_util::Json;

using http_util::excerpt_json;

namespace {
constexpr std::size_t kBadJsonChars = 1200;
}

std::vector<std::string> batch_image_labels(
    std::span<const image_analysis::BatchImageInput> images) {
  std::vector<std::string> labels;
  for (std::size_t index = 0; index < images.size(); ++index) {
    const std::string_view context =
        base::text::trim_unicode_whitespace(images[index].camera_context);
    // Skipping a line does not shift the numbering: with contexts "a", blank and "c" the labels
    // name indexes 0 and 2.
    if (context.empty()) continue;
    labels.push_back("Image index " + std::to_string(index) + ": " + std::string(context));
  }
  return labels;
}

std::vector<std::string> failed_index_list(std::span<const BatchItemFailure> failures) {
  std::vector<std::string> blocks;
  for (const auto& failure : failures) {
    blocks.push_back("index " + std::to_string(failure.index) + "\nbad_json: " + failure.bad_json +
                     "\nerror: " + failure.error.text());
  }
  return blocks;
}

BatchItemFailure missing_result_placeholder(std::uint64_t index) {
  return {image_analysis::ProviderError::invalid_response(
              "batch response omitted required result index " + std::to_string(index)),
          "null", index};
}

std::vector<BatchItemFailure> missing_result_placeholders(std::span<const std::uint64_t> indexes) {
  std::vector<BatchItemFailure> failures;
  for (const auto index : indexes) failures.push_back(missing_result_placeholder(index));
  return failures;
}

std::vector<BatchItemFailure> results_array_missing_failures(std::span<const std::uint64_t> pending,
                                                             const Json& answer) {
  std::vector<BatchItemFailure> failures;
  // One excerpt of the whole answer is shared by all the failures, as no single item can be picked
  // out of it.
  const std::string shown = excerpt_json(answer, kBadJsonChars);
  for (const auto index : pending) {
    failures.push_back({image_analysis::ProviderError::invalid_response(
                            "batch response did not contain results array"),
                        shown, index});
  }
  return failures;
}

std::vector<BatchItemFailure> keep_in_range_results(std::vector<BatchItemFailure> failures,
                                                    std::uint64_t count) {
  // Indexes run from 0 to count - 1, so with count 3 an index of 3 is dropped. The order of the
  // rest is kept, and the result may be empty.
  std::erase_if(failures, [&](const BatchItemFailure& failure) { return failure.index >= count; });
  return failures;
}

std::string join(std::span<const std::string> texts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += texts[i];
  }
  return joined;
}

}  // namespace orvane::cortex::service::providers::task
