#pragma once

// The three single-image tasks as every driver runs them: the gates, the image, the contract's
// schema and the prompt; one request; the answer read and held to its contract; the
// completed or parse-failed event; and, for a task the dialect repairs, one repair request
// quoting the rejected answer, whose outcome ends the call.

#include "service/providers/task/dialect.h"

#include <asio/awaitable.hpp>

namespace orvane::cortex::service::providers::task {

asio::awaitable<ProviderResult<ImageUnderstanding>> describe_task(const Dialect& dialect,
                                                                  DescribeImageParams params);
asio::awaitable<ProviderResult<ImageRating>> score_task(const Dialect& dialect,
                                                        ScoreImageParams params);
asio::awaitable<ProviderResult<ImageAnalysis>> analyze_task(const Dialect& dialect,
                                                            AnalyzeImageParams params);

}  // namespace orvane::cortex::service::providers::task
