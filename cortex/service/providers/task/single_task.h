#pragma once

// The three single-image tasks as every driver runs them: the gates, the image, the contract's
// schema and the prompt; one request; the answer read and held to its contract; the
// completed or parse-failed event; and, for a task the dialect repairs, one repair request
// quoting the rejected answer, whose outcome ends the call.

#include "service/providers/task/dialect.h"

#include <asio/awaitable.hpp>

namespace orvane::cortex::service::providers::task {

asio::awaitable<image_analysis::ProviderResult<image_analysis::ImageUnderstanding>> describe_task(
    const Dialect& dialect, image_analysis::DescribeImageParams params);
asio::awaitable<image_analysis::ProviderResult<image_analysis::ImageRating>> score_task(
    const Dialect& dialect, image_analysis::ScoreImageParams params);
asio::awaitable<image_analysis::ProviderResult<image_analysis::ImageAnalysis>> analyze_task(
    const Dialect& dialect, image_analysis::AnalyzeImageParams params);

}  // namespace orvane::cortex::service::providers::task
