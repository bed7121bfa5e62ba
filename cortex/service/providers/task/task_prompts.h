#pragma once

// The prompts of each task built from the call's own fields, as every driver asks for them
// (the batch prompt is with the rest of the batch answer, in batch_answer.h).

#include "service/image_analysis/image_analysis_provider.h"
#include "service/image_analysis/prompt_builder.h"

namespace orvane::cortex::service::providers::task {

using TaskPrompt = image_analysis::ProviderResult<image_analysis::BuiltPrompt>;

TaskPrompt describe_prompt(const image_analysis::DescribeImageParams& params);
TaskPrompt score_prompt(const image_analysis::ScoreImageParams& params);
TaskPrompt analyze_prompt(const image_analysis::AnalyzeImageParams& params);

}  // namespace orvane::cortex::service::providers::task
