#pragma once

// What the drivers that answer a whole batch in one request share: the per-image context lines
// of the prompt, the record of one failed item, the failure blocks of a repair prompt, and
// the failures made for omitted items, for an answer without a results array, and the filter
// that keeps failures inside the batch.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/providers/http_util/excerpts.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvane::cortex::service::providers::task {

struct BatchItemFailure {
  image_analysis::ProviderError error;
  std::string bad_json;  // what the model sent for the item, shortened; "null" when missing
  std::uint64_t index;   // zero-based; may lie outside the batch
};

// "Image index <i>: <context>" for every image whose camera context is not blank.
std::vector<std::string> batch_image_labels(
    std::span<const image_analysis::BatchImageInput> images);

// "index <i>\nbad_json: <bad_json>\nerror: <error text>" per failure, in order.
std::vector<std::string> failed_index_list(std::span<const BatchItemFailure> failures);

BatchItemFailure missing_result_placeholder(std::uint64_t index);
std::vector<BatchItemFailure> missing_result_placeholders(std::span<const std::uint64_t> indexes);

std::vector<BatchItemFailure> results_array_missing_failures(std::span<const std::uint64_t> pending,
                                                             const http_util::Json& answer);

std::vector<BatchItemFailure> keep_in_range_results(std::vector<BatchItemFailure> failures,
                                                    std::uint64_t count);

// The texts joined with `separator` between them.
std::string join(std::span<const std::string> texts, std::string_view separator);

}  // namespace orvane::cortex::service::providers::task
