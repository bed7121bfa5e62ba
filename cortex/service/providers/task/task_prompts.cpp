/*
 * Unpacks each task's parameters into the positional arguments of the matching prompt builder and
 * returns the builder's result as it is, its error included.
 */
#include "service/providers/task/task_prompts.h"

namespace orvane::cortex::service::providers::task {

TaskPrompt describe_prompt(const image_analysis::DescribeImageParams& params) {
  return image_analysis::build_describe_prompt(params.prompt_profile_id, params.output_language);
}

TaskPrompt score_prompt(const image_analysis::ScoreImageParams& params) {
  return image_analysis::build_score_prompt(params.prompt_profile_id, params.rubric_id,
                                            params.rating_severity, params.output_language,
                                            params.camera_context, params.include_rating_reasons);
}

// The three include flags go last, in the order understanding, rating, reasons. The arguments are
// positional, so a change to build_analyze_prompt's list has to be followed here.
TaskPrompt analyze_prompt(const image_analysis::AnalyzeImageParams& params) {
  return image_analysis::build_analyze_prompt(params.prompt_profile_id, params.rubric_id,
                                              params.rating_severity, params.output_language,
                                              params.camera_context, params.include_understanding,
                                              params.include_rating, params.include_rating_reasons);
}

}  // namespace orvane::cortex::service::providers::task
