#include "service/providers/task/task_events.h"

#include "logging/logging.h"

#include <string>

namespace orvane::cortex::service::providers::task {

using http_util::Json;

namespace {

constexpr std::size_t kCaptionChars = 240;
constexpr std::size_t kReasonsChars = 360;

std::string opening(const CallSecret& secret, std::string_view message, const ReplyEvent& event) {
  std::string line = secret.event(
      message, {{"provider", std::string(event.provider)}, {"model", std::string(event.model)}});
  if (event.request_id)
    line += secret.event("", {{"provider_request_id", std::string(*event.request_id)}});
  return line;
}

std::string attempt_field(const ReplyEvent& event) {
  if (!event.repair_attempt) return {};
  return logging::format_event("",
                               {{"schema_repair_attempt", std::to_string(*event.repair_attempt)}});
}

void log_completed_line(const CallSecret& secret, const ReplyEvent& event, std::string fields) {
  logging::warn(event.target,
                opening(secret, std::string(event.task) + " completed", event) + fields +
                    secret.event("", {{"provider_content", std::string(event.content)}}) +
                    attempt_field(event));
}

}  // namespace

void log_completed(const CallSecret& secret, const ReplyEvent& event,
                   const ImageUnderstanding& result) {
  log_completed_line(secret, event,
                     secret.event("", {{"caption", secret.excerpt(result.caption, kCaptionChars)},
                                       {"tags", secret.json_text(Json(result.tags))}}));
}

void log_completed(const CallSecret& secret, const ReplyEvent& event, const ImageRating& result) {
  log_completed_line(
      secret, event,
      secret.event("", {{"rating", std::to_string(result.rating)},
                        {"reasons", secret.excerpt(result.reasons, kReasonsChars)}}));
}

void log_completed(const CallSecret& secret, const ReplyEvent& event, const ImageAnalysis& result) {
  const std::string caption =
      result.understanding ? secret.excerpt(result.understanding->caption, kCaptionChars) : "";
  const std::string reasons =
      result.rating ? secret.excerpt(result.rating->reasons, kReasonsChars) : "";
  log_completed_line(
      secret, event,
      secret.event("", {{"caption", caption},
                        {"rating", std::to_string(result.rating ? result.rating->rating : 0)},
                        {"reasons", reasons}}));
}

void log_parse_failed(const CallSecret& secret, const ReplyEvent& event,
                      const ProviderError& error) {
  logging::warn(
      event.target,
      opening(secret, std::string(event.task) + " provider response parse failed", event) +
          secret.event(
              "", {{"provider_content", std::string(event.content)}, {"error", error.text()}}) +
          attempt_field(event));
}

void log_repair_retry(const ReplyEvent& event) {
  logging::warn(event.target, std::string(event.task) + " retrying after schema validation failure",
                {{"provider", std::string(event.provider)},
                 {"model", std::string(event.model)},
                 {"schema_repair_attempt", "1"}});
}

}  // namespace orvane::cortex::service::providers::task
