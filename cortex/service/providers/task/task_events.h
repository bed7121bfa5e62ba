#pragma once

// The events every driver logs about a task's reply, written in one place so each driver only
// says which fields its dialect carries: "<task> completed" with the result's own fields,
// "<task> provider response parse failed", and the one repair's "<task> retrying after schema
// validation failure". Every value passes through the call's secret first.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/providers/task/call_secret.h"

#include <cstdint>
#include <optional>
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

// "<task> completed" with the caption and tags, the rating and reasons, or (of an analysis)
// the caption, rating and reasons.
void log_completed(const CallSecret& secret, const ReplyEvent& event,
                   const ImageUnderstanding& result);
void log_completed(const CallSecret& secret, const ReplyEvent& event, const ImageRating& result);
void log_completed(const CallSecret& secret, const ReplyEvent& event, const ImageAnalysis& result);

void log_parse_failed(const CallSecret& secret, const ReplyEvent& event,
                      const ProviderError& error);

// The first attempt failed its schema and the one repair request follows.
void log_repair_retry(const ReplyEvent& event);

}  // namespace orvane::cortex::service::providers::task
