#pragma once

// Batch analysis in one request, as every driver that offers it runs it: the gates, every
// image, the batch schema and prompt; the results filed by index; the parse-failed event
// naming the failed indexes; for a dialect that repairs, one repair request naming only those
// items, whose answers fill the remaining slots; and the completed event.

#include "service/providers/task/dialect.h"

#include <asio/awaitable.hpp>

namespace orvane::cortex::service::providers::task {

asio::awaitable<image_analysis::ProviderResult<image_analysis::BatchImageAnalysis>> batch_task(
    const Dialect& dialect, image_analysis::BatchAnalyzeParams params);

}  // namespace orvane::cortex::service::providers::task
