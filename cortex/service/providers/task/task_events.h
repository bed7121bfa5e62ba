#pragma once

// The events every driver logs about a task's reply, written in one place so each driver only
// says which fields its dialect carries: "<task> completed" with the result's own fields,
// "<task> provider response parse failed", and the one repair's "<task> retrying after schema
// validation failure"; and the batch's own three. Every value passes through the call's secret
// first.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/providers/task/batch_items.h"
#include "service/providers/task/call_secret.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvane::cortex::service::providers::task {

struct ReplyEvent {
  std::string_view target;    // the driver's log target
  std::string_view task;      // "DescribeImage", "ScoreImage", "AnalyzeImage"
  std::string_view provider;  // the profile's provider id
  std::string_view model;
  // Left out by a dialect that does not log it on that event.
  std::optional<std::string_view> request_id;
  std::string_view content;  // the answer's excerpt, as it may be logged
  // Left out by tasks that never repair.
  std::optional<std::uint32_t> repair_attempt;
};

inline constexpr std::string_view kCompleted = " completed";
inline constexpr std::string_view kParseFailed = " provider response parse failed";

// "<task> completed" with the caption and tags, the rating and reasons, or (of an analysis)
// the caption, rating and reasons; `spelling` follows the task's name.
void log_completed(const CallSecret& secret, const ReplyEvent& event,
                   const image_analysis::ImageUnderstanding& result,
                   std::string_view spelling = kCompleted);
void log_completed(const CallSecret& secret, const ReplyEvent& event,
                   const image_analysis::ImageRating& result,
                   std::string_view spelling = kCompleted);
void log_completed(const CallSecret& secret, const ReplyEvent& event,
                   const image_analysis::ImageAnalysis& result,
                   std::string_view spelling = kCompleted);

void log_parse_failed(const CallSecret& secret, const ReplyEvent& event,
                      const image_analysis::ProviderError& error,
                      std::string_view spelling = kParseFailed);

// The first attempt failed its schema and the one repair request follows.
void log_repair_retry(const ReplyEvent& event);

// What the batch events of one call name besides the provider.
struct BatchEvent {
  std::string_view target;
  std::string_view provider;
  std::string_view model;
  std::string_view content;  // the last reply's excerpt, as it may be logged
  std::string_view attempt;  // the dialect's spelling of the repair attempt
};

// "BatchAnalyzeImage provider response parse failed" with the failed indexes.
void log_batch_parse_failed(const CallSecret& secret, const BatchEvent& event,
                            std::span<const BatchItemFailure> failures);
// `message` before the repair of the failed indexes.
void log_batch_retry(const BatchEvent& event, std::string_view message,
                     std::span<const BatchItemFailure> failures);
// "BatchAnalyzeImage completed" with the result's request id and item count.
void log_batch_completed(const CallSecret& secret, const BatchEvent& event,
                         const image_analysis::BatchImageAnalysis& result);

}  // namespace orvane::cortex::service::providers::task
