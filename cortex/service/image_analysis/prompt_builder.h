#pragma once

// The system and user prompts of the describe, score and analyze tasks (batch analysis uses
// the analyze prompts), built from the selected prompt profile, the request's options and the
// output contract. The prompt profile file is read again for every build.

#include "service/image_analysis/output_contract.h"
#include "service/image_analysis/prompt_profiles.h"

#include <string>
#include <string_view>

namespace orvane::cortex::service::image_analysis {

struct BuiltPrompt {
  std::string system;
  std::string user;
};

ProviderResult<BuiltPrompt> build_describe_prompt(std::string_view prompt_profile_id, std::string_view output_language);

ProviderResult<BuiltPrompt> build_score_prompt(std::string_view prompt_profile_id, std::string_view rubric_id,
                                               std::string_view rating_severity, std::string_view output_language,
                                               std::string_view camera_context, bool include_rating_reasons);

ProviderResult<BuiltPrompt> build_analyze_prompt(std::string_view prompt_profile_id, std::string_view rubric_id,
                                                 std::string_view rating_severity, std::string_view output_language,
                                                 std::string_view camera_context, bool include_understanding,
                                                 bool include_rating, bool include_rating_reasons);

// The same builds from a file already loaded, for callers that hold one.
BuiltPrompt describe_prompt_from(const PromptFile& file, std::string_view prompt_profile_id,
                                 std::string_view output_language);
BuiltPrompt score_prompt_from(const PromptFile& file, std::string_view prompt_profile_id, std::string_view rubric_id,
                              std::string_view rating_severity, std::string_view output_language,
                              std::string_view camera_context, bool include_rating_reasons);
BuiltPrompt analyze_prompt_from(const PromptFile& file, std::string_view prompt_profile_id,
                                std::string_view rubric_id, std::string_view rating_severity,
                                std::string_view output_language, std::string_view camera_context,
                                bool include_understanding, bool include_rating, bool include_rating_reasons);

// The pieces the builders join, for the drivers that add their own.

// Appends the trimmed text, after one space unless the prompt is empty or ends in white space.
void append_sentence(std::string& prompt, std::string_view text);
// " Rubric: " + the id as given + "."; nothing for a blank id.
void append_rubric_line(std::string& prompt, std::string_view rubric_id);
// " Prompt profile: " + the id as given + "."; nothing for a blank id.
void append_profile_line(std::string& prompt, std::string_view prompt_profile_id);
// The contract sentence, the contract text and the output rules.
void output_contract(std::string& prompt, const SchemaOptions& options);
// "lite", "normal", "high", "xhigh" or "max"; anything unknown is "normal".
std::string_view normalize_severity(std::string_view rating_severity);
// The Simplified Chinese sentences (with their leading space) for the Chinese language
// values, else empty.
std::string_view language_instruction(std::string_view output_language);

// The profile a request selects: its trimmed id when the file holds it, else the default.
const PromptProfile& select_profile(const PromptFile& file, std::string_view prompt_profile_id);

}  // namespace orvane::cortex::service::image_analysis
