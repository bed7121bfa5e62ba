/*
 * Builds a chat request for a batch of images and checks the reply item by item. Each element of
 * the "results" array is matched to an image by index, then ends up as a parsed analysis or as a
 * failure with an excerpt; pending images that no element named are added as failures at the end.
 * Those failures can go back in through BatchRepair, which makes the next request body ask for the
 * failed indexes alone. The functions share no state, so `count` and `pending` must describe the
 * same batch as the request.
 */
#include "service/providers/openai_chat_compatible/chat_batch.h"

#include "service/providers/http_util/task_prompts.h"

namespace orvane::cortex::service::providers::openai_chat_compatible {

namespace {

constexpr std::string_view kBatchContractName = "orvane_image_analysis_batch";
constexpr std::size_t kBadJsonChars = 1200;

// The failed items come as blocks set apart by blank lines. The item shape quoted below them is
// literal text, not derived from the schema sent with the request.
std::string batch_repair_prompt(std::span<const BatchItemFailure> failures) {
  const auto blocks = http_util::failed_index_list(failures);
  return "Some result items from the previous batch response did not match the required per-item "
         "schema.\n\n"
         "Repair only the failed item indexes below. Call the same schema again and return a JSON "
         "object with a "
         "\"results\" array containing only corrected objects for these failed indexes.\n\n" +
         http_util::join(blocks, "\n\n") +
         "\n\nEach corrected item must match this exact shape:\n{\n  \"index\": 0,\n  "
         "\"description\": \"non-empty "
         "string\",\n  \"rating\": 1,\n  \"rating_reason\": \"string\"\n}\n\nDo not include prose "
         "or markdown. Do not "
         "add extra fields. Do not return already-valid indexes.";
}

// The element's own index when it is a non-negative integer, else its position.
std::uint64_t element_index(const Json& element, std::uint64_t position) {
  // An element that is no object still gets an index, so its failure can be filed under a number.
  if (!element.is_object()) return position;
  const auto index = element.find("index");
  if (index == element.end()) return position;
  // A parsed 2 is stored as unsigned and is taken. Values such as -1, 2.0 or "2" are not, and fall
  // back to the position.
  if (index->is_number_unsigned()) return index->get<std::uint64_t>();
  return position;
}

}  // namespace

ProviderResult<ChatPrompt> chat_batch_prompt(const BatchAnalyzeParams& params) {
  auto built = http_util::batch_analyze_prompt(params);
  if (!built.ok()) return built.error();
  return ChatPrompt{std::move(built.value().system), std::move(built.value().user)};
}

Json chat_batch_request_body(const ProviderConfig& profile, const ResolvedModel& model,
                             std::span<const std::string> image_urls, const Json& schema,
                             const ChatPrompt& prompt, const std::optional<BatchRepair>& repair) {
  Json user_content = Json::array({Json{{"type", "text"}, {"text", prompt.user}}});
  // The labels count from zero, as do the range check and the `seen` flags in parse_batch_results,
  // so the index the model repeats can be used there unchanged.
  for (std::size_t index = 0; index < image_urls.size(); ++index) {
    user_content.push_back(
        Json{{"type", "text"}, {"text", "Image index " + std::to_string(index) + ":"}});
    user_content.push_back(
        Json{{"type", "image_url"}, {"image_url", Json{{"url", image_urls[index]}}}});
  }
  Json messages = Json::array({Json{{"role", "system"}, {"content", prompt.system}},
                               Json{{"role", "user"}, {"content", std::move(user_content)}}});
  if (repair) {
    messages.push_back(Json{{"role", "assistant"}, {"content", repair->previous_answer}});
    messages.push_back(Json{{"role", "user"}, {"content", batch_repair_prompt(repair->failures)}});
  }
  return chat_body_with_messages(profile, model, std::move(messages), schema, kBatchContractName);
}

std::vector<BatchItemFailure> content_error_failures(std::span<const std::uint64_t> pending,
                                                     const ProviderError& error,
                                                     const ProviderConfig& profile,
                                                     const Json& reply) {
  // The excerpt shows the whole reply, because an unreadable answer has no items to quote; every
  // pending index gets a copy of it with the same error.
  const std::string shown = content_excerpt(profile, reply);
  std::vector<BatchItemFailure> failures;
  for (const auto index : pending) failures.push_back({error, shown, index});
  return failures;
}

BatchParse parse_batch_results(const ProviderConfig& profile, const Json& reply,
                               const std::string& model, const std::string& request_id,
                               std::uint64_t count, std::span<const std::uint64_t> pending,
                               AnalysisParts parts) {
  BatchParse result;
  // This is the usage of the whole reply. It is handed unsplit to the parser for each item.
  const ProviderUsage usage = reply_usage(profile, reply);
  auto answer = chat_content(profile, reply);
  if (!answer.ok()) {
    result.failures = content_error_failures(pending, answer.error(), profile, reply);
    return result;
  }
  const Json& value = answer.value();
  const auto results = value.is_object() ? value.find("results") : value.end();
  // The order of the tests matters: `results` is dereferenced only once the value is known to be
  // an object that has the key.
  if (!value.is_object() || results == value.end() || !results->is_array()) {
    result.failures = http_util::results_array_missing_failures(pending, value);
    return result;
  }
  std::vector<bool> seen(count, false);
  std::uint64_t position = 0;
  // `position` advances for every element, also for one that brings its own index: an element with
  // index 2 followed by one without gives 2, then 1.
  for (const auto& element : *results) {
    const std::uint64_t index = element_index(element, position++);
    // This check must come before `seen` is written, which has just `count` flags. With a count of
    // 3, index 3 is reported as outside 0..2 and marks no image as seen. The test for a count of 0
    // keeps `count - 1` from wrapping round to a huge number.
    if (index >= count) {
      result.failures.push_back(
          {ProviderError::invalid_response("batch item index " + std::to_string(index) +
                                           " is outside expected range 0.." +
                                           std::to_string(count == 0 ? 0 : count - 1)),
           http_util::excerpt_json(element, kBadJsonChars), index});
      continue;
    }
    // Set before the element is parsed, so an item that came but is invalid is reported once, with
    // its own error, and not again as missing.
    seen[index] = true;
    auto analysis = parse_flat_analysis(element, model, request_id, usage, parts);
    if (analysis.ok()) {
      result.parsed.emplace_back(index, std::move(analysis.value()));
    } else {
      result.failures.push_back(
          {analysis.error(), http_util::excerpt_json(element, kBadJsonChars), index});
    }
  }
  // With a count of 3, pending 0 and 2, and an answer for 0 alone, only 2 is added here; image 1
  // was not pending, so its absence is no failure. The range test guards the access to `seen`.
  for (const auto index : pending) {
    if (index < count && !seen[index])
      result.failures.push_back(http_util::missing_result_placeholder(index));
  }
  return result;
}

}  // namespace orvane::cortex::service::providers::openai_chat_compatible
