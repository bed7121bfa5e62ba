#include "service/providers/http_util/task_prompts.h"

#include "service/providers/http_util/batch_items.h"

namespace orvane::cortex::service::providers::http_util {

namespace {

std::string batch_instruction(std::size_t count) {
  return "\n\nAnalyze exactly " + std::to_string(count) +
         " images in this one request. Return one result object per image in a top-level "
         "\"results\" array. Each "
         "result object must include its zero-based \"index\" matching the image order. Do not "
         "omit images.";
}

}  // namespace

TaskPrompt describe_prompt(const DescribeImageParams& params) {
  return image_analysis::build_describe_prompt(params.prompt_profile_id, params.output_language);
}

TaskPrompt score_prompt(const ScoreImageParams& params) {
  return image_analysis::build_score_prompt(params.prompt_profile_id, params.rubric_id,
                                            params.rating_severity, params.output_language,
                                            params.camera_context, params.include_rating_reasons);
}

TaskPrompt analyze_prompt(const AnalyzeImageParams& params) {
  return image_analysis::build_analyze_prompt(params.prompt_profile_id, params.rubric_id,
                                              params.rating_severity, params.output_language,
                                              params.camera_context, params.include_understanding,
                                              params.include_rating, params.include_rating_reasons);
}

TaskPrompt batch_analyze_prompt(const BatchAnalyzeParams& params) {
  const auto labels = batch_image_labels(params.images);
  auto built = image_analysis::build_analyze_prompt(
      params.prompt_profile_id, params.rubric_id, params.rating_severity, params.output_language,
      join(labels, "\n"), params.include_understanding, params.include_rating,
      params.include_rating_reasons);
  if (!built.ok()) return built.error();
  built.value().user += batch_instruction(params.images.size());
  return built;
}

}  // namespace orvane::cortex::service::providers::http_util
