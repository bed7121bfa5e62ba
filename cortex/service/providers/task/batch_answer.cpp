/*
 * Takes one model answer for a whole batch from JSON to a checked result, with the zero-based
 * image index as the key throughout. sort_batch_answer splits the answer into parsed entries and
 * failures, file_batch_answer moves the entries into the slot table and gives back what still
 * needs repair, and assemble_batch turns the table into the final result. That last step must wait
 * until file_batch_answer has returned nothing, since it reads each slot without checking that it
 * is filled. The prompt, schema and repair text ask the model for the same indexed shape.
 */
#include "service/providers/task/batch_answer.h"

#include "base/unicode_text.h"
#include "service/image_analysis/output_contract.h"
#include "service/providers/task/model_output.h"

#include <cstdint>
#include <limits>

namespace orvane::cortex::service::providers::task {

using http_util::Json;

using http_util::compact_json;
using http_util::excerpt_json;

namespace {

constexpr std::size_t kBadJsonChars = 1200;

// The element's own index when it is a non-negative integer, else its position.
std::uint64_t element_index(const Json& element, std::uint64_t position) {
  if (!element.is_object()) return position;
  const auto index = element.find("index");
  if (index == element.end()) return position;
  // The JSON library parses a non-negative integer as unsigned, so -1, 2.0 or the string "2" fail
  // this test and the element is filed by its place in the array.
  if (index->is_number_unsigned()) return index->get<std::uint64_t>();
  return position;
}

}  // namespace

image_analysis::ProviderResult<image_analysis::BuiltPrompt> batch_analysis_prompt(
    const image_analysis::BatchAnalyzeParams& params) {
  const auto labels = batch_image_labels(params.images);
  auto built = image_analysis::build_analyze_prompt(
      params.prompt_profile_id, params.rubric_id, params.rating_severity, params.output_language,
      join(labels, "\n"), params.include_understanding, params.include_rating,
      params.include_rating_reasons);
  if (!built.ok()) return built.error();
  // The count comes from the images and not from the labels, which leave out images with a blank
  // context.
  built.value().user += "\n\nAnalyze exactly " + std::to_string(params.images.size()) +
                        " images in this one request. Return one result object per image in a "
                        "top-level \"results\" array. Each result object must include its "
                        "zero-based \"index\" matching the image order. Do not omit images.";
  return built;
}

image_analysis::ProviderResult<Json> batch_schema(
    const image_analysis::BatchAnalyzeParams& params) {
  return strict_json_schema(image_analysis::image_analysis_schema(
      {.understanding = params.include_understanding,
       .rating = params.include_rating,
       .rating_reason = params.include_rating && params.include_rating_reasons,
       .batch = true}));
}

std::string batch_repair_text(std::span<const BatchItemFailure> failures, std::string_view previous,
                              std::string_view again) {
  const auto blocks = failed_index_list(failures);
  std::string text = "Some result items from the previous batch ";
  text += previous;
  text +=
      " did not match the required per-item schema.\n\nRepair only the failed item indexes "
      "below. ";
  text += again;
  text +=
      " and return a JSON object with a \"results\" array containing only corrected objects "
      "for these failed indexes.\n\n";
  text += join(blocks, "\n\n");
  text +=
      "\n\nEach corrected item must match this exact shape:\n{\n  \"index\": 0,\n  "
      "\"description\": \"non-empty string\",\n  \"rating\": 1,\n  \"rating_reason\": "
      "\"string\"\n}\n\nDo not include prose or markdown. Do not add extra fields. Do not "
      "return already-valid indexes.";
  return text;
}

BatchParse sort_batch_answer(const Json& answer, const ReplyStamp& stamp, std::uint64_t count,
                             std::span<const std::uint64_t> pending, AnalysisParts parts) {
  BatchParse result;
  const auto results = answer.is_object() ? answer.find("results") : answer.end();
  if (!answer.is_object() || results == answer.end() || !results->is_array()) {
    result.failures = results_array_missing_failures(pending, answer);
    return result;
  }
  std::vector<bool> seen(count, false);
  std::uint64_t position = 0;
  for (const auto& element : *results) {
    const std::uint64_t index = element_index(element, position++);
    // This test must come before seen[index], which has count entries. With count 3, index 7
    // becomes a failure whose message names the range 0..2; the record keeps the 7, so
    // keep_in_range_results can drop it later.
    if (index >= count) {
      result.failures.push_back(
          {image_analysis::ProviderError::invalid_response(
               "batch item index " + std::to_string(index) + " is outside expected range 0.." +
               std::to_string(count == 0 ? 0 : count - 1)),
           excerpt_json(element, kBadJsonChars), index});
      continue;
    }
    // Marked before parsing, so an element that fails validation yields its own failure and not an
    // omitted-result one as well. With count 3 and all pending, a valid 0 and an invalid 1 give
    // failures for 1 and then 2.
    seen[index] = true;
    auto analysis = parse_flat_analysis(element, stamp, parts);
    if (analysis.ok()) {
      result.parsed.emplace_back(index, std::move(analysis.value()));
    } else {
      result.failures.push_back({analysis.error(), excerpt_json(element, kBadJsonChars), index});
    }
  }
  for (const auto index : pending) {
    // On a repair round pending holds just the failed indexes, so results already filed are not
    // reported as omitted.
    if (index < count && !seen[index]) result.failures.push_back(missing_result_placeholder(index));
  }
  return result;
}

std::vector<BatchItemFailure> pending_failures(std::span<const std::uint64_t> pending,
                                               const image_analysis::ProviderError& error,
                                               const std::string& shown) {
  std::vector<BatchItemFailure> failures;
  for (const auto index : pending) failures.push_back({error, shown, index});
  return failures;
}

std::optional<std::vector<BatchItemFailure>> file_batch_answer(BatchParse parse,
                                                               BatchSlots& slots) {
  // There is no bounds check here: each parsed index must be below slots.size(), which
  // sort_batch_answer ensures when its count is the table's size. Good entries are filed even when
  // others failed, so a repair can be limited to the rest.
  for (auto& [index, analysis] : parse.parsed) slots[index] = std::move(analysis);
  if (!parse.failures.empty())
    return keep_in_range_results(std::move(parse.failures), slots.size());
  // No failure was reported, but completion is judged by the table: a slot still empty is turned
  // into an omitted-result failure.
  std::vector<std::uint64_t> empty;
  for (std::uint64_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) empty.push_back(i);
  }
  if (empty.empty()) return std::nullopt;
  return missing_result_placeholders(empty);
}

image_analysis::ProviderResult<image_analysis::BatchImageAnalysis> assemble_batch(
    BatchSlots slots, const std::string& model, const image_analysis::ProviderUsage& usage) {
  image_analysis::BatchImageAnalysis batch;
  batch.model = model;
  batch.usage = usage;
  for (auto& slot : slots) {
    // An absent part passes, as it may not have been requested, but a slot with neither part is
    // refused below. One bad slot fails the whole batch.
    const bool understood =
        !slot->understanding || !base::text::is_blank(slot->understanding->caption);
    const bool rated = !slot->rating || (slot->rating->rating >= 1 && slot->rating->rating <= 5);
    if (!understood || !rated || (!slot->understanding && !slot->rating))
      return image_analysis::ProviderError::schema_validation();
    // Copied before the slot is moved from. After a repair the slots can carry the ids of two
    // replies; the lowest image index with a non-empty one decides.
    if (batch.provider_request_id.empty()) batch.provider_request_id = slot->provider_request_id;
    batch.results.push_back(std::move(*slot));
  }
  return batch;
}

image_analysis::ProviderUsage add_usage(image_analysis::ProviderUsage total,
                                        const image_analysis::ProviderUsage& more) {
  auto add = [](std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    // The builtin returns true on overflow. That needs both operands to have the same sign, so the
    // sign of b gives the end to stop at: the maximum plus 1 stays at the maximum.
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  };
  total.input_tokens = add(total.input_tokens, more.input_tokens);
  total.output_tokens = add(total.output_tokens, more.output_tokens);
  total.total_tokens = add(total.total_tokens, more.total_tokens);
  return total;
}

std::string failed_indices_field(std::span<const BatchItemFailure> failures) {
  Json indexes = Json::array();
  for (const auto& failure : failures) indexes.push_back(failure.index);
  return compact_json(indexes);
}

}  // namespace orvane::cortex::service::providers::task
