#pragma once

// Reading a whole batch's answer, the same for every driver that asks for all images in one
// request: each element of "results" filed under its index, the failures to repair, the slot
// table kept across the repair, and the final result held to the handler's own rule.

#include "service/image_analysis/prompt_builder.h"
#include "service/providers/task/answer_reading.h"
#include "service/providers/task/batch_items.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvane::cortex::service::providers::task {

// The analyze prompt with every image's context line in place of the camera context, and the
// user prompt asking for exactly one indexed result per image.
image_analysis::ProviderResult<image_analysis::BuiltPrompt> batch_analysis_prompt(
    const image_analysis::BatchAnalyzeParams& params);

// The strict schema of a batch answer: the requested parts of each indexed result.
image_analysis::ProviderResult<http_util::Json> batch_schema(
    const image_analysis::BatchAnalyzeParams& params);

// The repair request's text: the failed items, then the shape every corrected item must have.
// `previous` names what the model sent ("response", "tool input"), `again` how to answer again
// ("Call the tool again").
std::string batch_repair_text(std::span<const BatchItemFailure> failures, std::string_view previous,
                              std::string_view again);

struct BatchParse {
  std::vector<std::pair<std::uint64_t, image_analysis::ImageAnalysis>> parsed;
  // Item failures in array order, then the pending indexes no element answered.
  std::vector<BatchItemFailure> failures;
};

// `answer` is the object the model returned for the whole batch.
BatchParse sort_batch_answer(const http_util::Json& answer, const ReplyStamp& stamp,
                             std::uint64_t count, std::span<const std::uint64_t> pending,
                             AnalysisParts parts);

// Every pending index failing with the same error and excerpt.
std::vector<BatchItemFailure> pending_failures(std::span<const std::uint64_t> pending,
                                               const image_analysis::ProviderError& error,
                                               const std::string& shown);

using BatchSlots = std::vector<std::optional<image_analysis::ImageAnalysis>>;

// Files the parsed entries (a later one for an index replaces an earlier one) and gives the
// failures left to repair, inside the batch; nothing once every slot is filled without a
// failure. An empty list means only answers outside the batch failed: nothing to repair.
std::optional<std::vector<BatchItemFailure>> file_batch_answer(BatchParse parse, BatchSlots& slots);

// The filled slots in image order, each held to the contract the handler checks too; the
// request id is the first non-empty one.
image_analysis::ProviderResult<image_analysis::BatchImageAnalysis> assemble_batch(
    BatchSlots slots, const std::string& model, const image_analysis::ProviderUsage& usage);

// Field by field, saturating.
image_analysis::ProviderUsage add_usage(image_analysis::ProviderUsage total,
                                        const image_analysis::ProviderUsage& more);

// The failures' indexes as a JSON array, for logs.
std::string failed_indices_field(std::span<const BatchItemFailure> failures);

}  // namespace orvane::cortex::service::providers::task
