/*
 * Turns a batch of images into one chat request body and the model's reply into results and
 * failures per image. Prompt text, repair wording and the sorting by index come from the shared
 * task functions; the code here shapes the JSON around them. Nothing is kept between calls, so a
 * caller that wants a repair passes the rejected answer and its failures back in through
 * BatchRepair.
 */
#include "service/providers/openai_chat_compatible/batch.h"

namespace orvane::cortex::service::providers::openai_chat_compatible {

namespace {

constexpr std::string_view kBatchContractName = "orvane_image_analysis_batch";

}  // namespace

ProviderResult<ChatPrompt> chat_batch_prompt(const BatchAnalyzeParams& params) {
  auto built = task::batch_analysis_prompt(params);
  if (!built.ok()) return built.error();
  return ChatPrompt{std::move(built.value().system), std::move(built.value().user)};
}

Json chat_batch_request_body(const ProviderConfig& profile, const ResolvedModel& model,
                             std::span<const std::string> image_urls, const Json& schema,
                             const ChatPrompt& prompt, const std::optional<BatchRepair>& repair) {
  Json user_content = Json::array({Json{{"type", "text"}, {"text", prompt.user}}});
  // A text label goes before each image so that the model can name it in its answer. Two images
  // give five parts: prompt, "Image index 0:", image, "Image index 1:", image. The number is the
  // place in `image_urls`, so indexes from an earlier answer fit a repair only if the list is
  // passed in the same order.
  for (std::size_t index = 0; index < image_urls.size(); ++index) {
    user_content.push_back(
        Json{{"type", "text"}, {"text", "Image index " + std::to_string(index) + ":"}});
    user_content.push_back(
        Json{{"type", "image_url"}, {"image_url", Json{{"url", image_urls[index]}}}});
  }
  Json messages = Json::array({Json{{"role", "system"}, {"content", prompt.system}},
                               Json{{"role", "user"}, {"content", std::move(user_content)}}});
  // The repair follows the first two messages, so the model meets its own answer as an assistant
  // turn before it is told what failed.
  if (repair) {
    messages.push_back(Json{{"role", "assistant"}, {"content", repair->previous_answer}});
    messages.push_back(Json{{"role", "user"},
                            {"content", task::batch_repair_text(repair->failures, "response",
                                                                "Call the same schema again")}});
  }
  return chat_body_with_messages(profile, model, std::move(messages), schema, kBatchContractName);
}

std::vector<BatchItemFailure> content_error_failures(std::span<const std::uint64_t> pending,
                                                     const ProviderError& error,
                                                     const ProviderConfig& profile,
                                                     const Json& reply) {
  return task::pending_failures(pending, error, content_excerpt(profile, reply));
}

BatchParse parse_batch_results(const ProviderConfig& profile, const Json& reply,
                               const std::string& model, const std::string& request_id,
                               std::uint64_t count, std::span<const std::uint64_t> pending,
                               AnalysisParts parts) {
  auto answer = chat_content(profile, reply);
  // An answer that cannot be read yields no parsed items, only the failures made for `pending`.
  if (!answer.ok()) return {{}, content_error_failures(pending, answer.error(), profile, reply)};
  return task::sort_batch_answer(answer.value(), {model, request_id, reply_usage(profile, reply)},
                                 count, pending, parts);
}

}  // namespace orvane::cortex::service::providers::openai_chat_compatible
