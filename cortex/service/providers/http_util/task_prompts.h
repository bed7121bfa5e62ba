#pragma once

// The prompts of each task built from the call's own fields, as every driver asks for them:
// a batch uses the analyze prompts with its image labels as camera context and asks for one
// result per image.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/image_analysis/prompt_builder.h"

namespace orvane::cortex::service::providers::http_util {

using TaskPrompt = ProviderResult<image_analysis::BuiltPrompt>;

TaskPrompt describe_prompt(const DescribeImageParams& params);
TaskPrompt score_prompt(const ScoreImageParams& params);
TaskPrompt analyze_prompt(const AnalyzeImageParams& params);

// The analyze prompts with the "Image index <i>: <context>" lines as camera context, the user
// prompt asking for one result per image in a "results" array, each with its zero-based
// "index".
TaskPrompt batch_analyze_prompt(const BatchAnalyzeParams& params);

}  // namespace orvane::cortex::service::providers::http_util
