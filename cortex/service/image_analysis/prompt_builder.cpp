/*
 * Builds the system and user prompts by joining a prompt profile's texts with the request's
 * options. Each `build_` function loads the profile file, passes a load error straight on, and
 * otherwise hands over to its `_from` twin, which selects the profile and does the joining. The
 * system prompt is the task text, then the severity text where a rating is asked for, the output
 * contract and any language sentences. The helpers append to a string their caller owns and keep
 * no state, so the order of the calls is the order of the text.
 */
#include "service/image_analysis/prompt_builder.h"

#include "base/unicode_text.h"

#include <utility>

namespace orvane::cortex::service::image_analysis {

namespace {

// Ends in a colon because output_contract puts a blank line and the schema right after it.
constexpr std::string_view kContractSentence =
    "Return exactly one valid JSON object. The entire response must validate against this JSON "
    "Schema:";

// Brings its own blank line, so it must be added with +=; append_sentence would trim the line
// breaks away and run the heading into the schema.
constexpr std::string_view kOutputRules =
    "\n\nOutput contract:\n"
    "- Output only the JSON object, starting with { and ending with }.\n"
    "- Do not wrap the object in markdown code fences.\n"
    "- Do not include prose, comments, explanations, schema text, or examples.\n"
    "- Do not include fields not defined in the schema.\n"
    "- Use double quotes for all JSON strings and object keys.\n"
    "- Do not use trailing commas.";

constexpr std::string_view kCameraBlockHeading =
    "\n\nUse this camera/EXIF metadata as additional context for the rating only when it is "
    "relevant:\n";

// The leading space separates this from the last output rule, since the builders add it with a
// plain +=.
constexpr std::string_view kSimplifiedChinese =
    " All user-visible string values in the JSON output must be written in Simplified Chinese "
    "(简体中文), "
    "especially description and rating_reason. Do not use English unless it is a proper noun, "
    "camera model, "
    "brand name, file name, or unavoidable technical term.";

// Compared with input already lowercased in ASCII, so new entries must be lowercase: "ZH-CN"
// matches "zh-cn". The match is on the whole value, so "zh-tw" selects nothing.
constexpr std::string_view kChineseLanguageValues[] = {"zh",      "zh-cn",   "zh_cn", "zh-hans",
                                                       "zh_hans", "chinese", "中文",  "简体中文"};

// Trimming takes something off the end exactly when the last character is white space.
bool ends_in_white_space(std::string_view prompt) {
  // Comparing end pointers relies on the trimmed view pointing into the prompt itself. The empty
  // case is decided first, so it does not matter where an empty view points.
  const std::string_view kept = base::text::trim_unicode_whitespace(prompt);
  return kept.empty() || kept.data() + kept.size() != prompt.data() + prompt.size();
}

// The blank test only decides whether the line appears; the value itself goes in untrimmed. The
// label carries the space that parts it from the text before.
void append_labelled_line(std::string& prompt, std::string_view label, std::string_view value) {
  if (base::text::is_blank(value)) return;
  prompt += label;
  prompt += value;
  prompt += '.';
}

// No full stop is added after the metadata, and trimming removes its last line break, so a
// sentence appended next continues on the same line after one space.
void append_camera_block(std::string& prompt, std::string_view camera_context) {
  std::string_view context = base::text::trim_unicode_whitespace(camera_context);
  if (context.empty()) return;
  prompt += kCameraBlockHeading;
  prompt += context;
}

std::string trimmed(std::string_view text) {
  return std::string(base::text::trim_unicode_whitespace(text));
}

// The lookup key is one of five levels whatever the request says, so the task's map must hold all
// five; a caller that brings its own PromptFile has to meet this too. The reference points into
// that file and lives no longer than it.
const std::string& persona(const RatedTaskPrompt& task, std::string_view rating_severity) {
  // The loader has made sure that every level is there.
  return task.severity_append.find(normalize_severity(rating_severity))->second;
}

// The user prompt of the score and analyze tasks.
std::string rated_user_prompt(const RatedTaskPrompt& task, std::string_view prompt_profile_id,
                              std::string_view rubric_id, std::string_view camera_context) {
  // With instruction "Rate it.", rubric "r1", profile "p1", no camera data and return instruction
  // "Answer.", the result is "Rate it. Rubric: r1. Prompt profile: p1. Answer."
  std::string user = trimmed(task.instruction);
  append_rubric_line(user, rubric_id);
  append_profile_line(user, prompt_profile_id);
  append_camera_block(user, camera_context);
  append_sentence(user, task.return_instruction);
  return user;
}

}  // namespace

void append_sentence(std::string& prompt, std::string_view text) {
  std::string_view sentence = base::text::trim_unicode_whitespace(text);
  // Leaving before the separator is added keeps a blank text from putting a stray space at the end
  // of the prompt.
  if (sentence.empty()) return;
  if (!prompt.empty() && !ends_in_white_space(prompt)) prompt += ' ';
  prompt += sentence;
}

void append_rubric_line(std::string& prompt, std::string_view rubric_id) {
  append_labelled_line(prompt, " Rubric: ", rubric_id);
}

void append_profile_line(std::string& prompt, std::string_view prompt_profile_id) {
  append_labelled_line(prompt, " Prompt profile: ", prompt_profile_id);
}

// The first sentence goes through append_sentence, so it also fits an empty prompt without a
// leading space. The rest is added raw because its line breaks must survive.
void output_contract(std::string& prompt, const SchemaOptions& options) {
  append_sentence(prompt, kContractSentence);
  prompt += "\n\n";
  prompt += image_analysis_schema(options);
  prompt += kOutputRules;
}

// Returns views of string literals, so the result outlives the argument and the local lowercase
// copy. For example " X_HIGH " is trimmed and lowered to "x_high" and gives "xhigh"; an empty
// value gives "normal".
std::string_view normalize_severity(std::string_view rating_severity) {
  const std::string level =
      base::text::ascii_lowercase(base::text::trim_unicode_whitespace(rating_severity));
  if (level == "lite") return "lite";
  if (level == "high") return "high";
  if (level == "xhigh" || level == "x_high") return "xhigh";
  if (level == "max") return "max";
  return "normal";
}

// The empty result lets the builders append it without a test. Both results refer to static
// storage, so they may be kept.
std::string_view language_instruction(std::string_view output_language) {
  const std::string language =
      base::text::ascii_lowercase(base::text::trim_unicode_whitespace(output_language));
  for (std::string_view chinese : kChineseLanguageValues) {
    if (language == chinese) return kSimplifiedChinese;
  }
  return {};
}

// The result is a reference into the file, which must outlive it. Ids are compared exactly, case
// included, and the first of several equal ids wins.
const PromptProfile& select_profile(const PromptFile& file, std::string_view prompt_profile_id) {
  const std::string_view wanted = base::text::trim_unicode_whitespace(prompt_profile_id);
  // Taken before any search, so the file needs at least one profile even when the wanted id would
  // be found.
  const PromptProfile* fallback = &file.profiles.front();
  for (const PromptProfile& profile : file.profiles) {
    // The blank test keeps an empty request from matching a profile whose id is empty. The default
    // is looked for in a second pass, as a wanted profile may stand after it in the list.
    if (!wanted.empty() && profile.id == wanted) return profile;
  }
  for (const PromptProfile& profile : file.profiles) {
    if (profile.id == file.default_profile_id) return profile;
  }
  return *fallback;  // a file that passed the loader always holds its default
}

// The profile line in the user prompt shows the id from the request, not the one selected, so an
// unknown id still appears there while the texts come from the default profile.
BuiltPrompt describe_prompt_from(const PromptFile& file, std::string_view prompt_profile_id,
                                 std::string_view output_language) {
  const SimpleTaskPrompt& task = select_profile(file, prompt_profile_id).describe;
  BuiltPrompt prompt;
  prompt.system = trimmed(task.system);
  output_contract(prompt.system, SchemaOptions{.understanding = true});
  prompt.system += language_instruction(output_language);
  prompt.user = trimmed(task.instruction);
  append_profile_line(prompt.user, prompt_profile_id);
  append_sentence(prompt.user, task.return_instruction);
  return prompt;
}

BuiltPrompt score_prompt_from(const PromptFile& file, std::string_view prompt_profile_id,
                              std::string_view rubric_id, std::string_view rating_severity,
                              std::string_view output_language, std::string_view camera_context,
                              bool include_rating_reasons) {
  const RatedTaskPrompt& task = select_profile(file, prompt_profile_id).score;
  BuiltPrompt prompt;
  prompt.system = trimmed(task.system);
  // The severity text goes in ahead of the contract, so the schema and its rules stay together
  // behind the task's own wording.
  append_sentence(prompt.system, persona(task, rating_severity));
  output_contract(prompt.system,
                  SchemaOptions{.rating = true, .rating_reason = include_rating_reasons});
  prompt.system += language_instruction(output_language);
  prompt.user = rated_user_prompt(task, prompt_profile_id, rubric_id, camera_context);
  return prompt;
}

BuiltPrompt analyze_prompt_from(const PromptFile& file, std::string_view prompt_profile_id,
                                std::string_view rubric_id, std::string_view rating_severity,
                                std::string_view output_language, std::string_view camera_context,
                                bool include_understanding, bool include_rating,
                                bool include_rating_reasons) {
  const RatedTaskPrompt& task = select_profile(file, prompt_profile_id).analyze;
  BuiltPrompt prompt;
  prompt.system = trimmed(task.system);
  // Without a rating the severity text is left out, but the user prompt below is the same whatever
  // the include flags say.
  if (include_rating) append_sentence(prompt.system, persona(task, rating_severity));
  // SchemaOptions allows a reason only beside a rating, so the two flags are combined here:
  // reasons asked for without a rating give `rating_reason` false.
  output_contract(prompt.system,
                  SchemaOptions{.understanding = include_understanding,
                                .rating = include_rating,
                                .rating_reason = include_rating && include_rating_reasons});
  prompt.system += language_instruction(output_language);
  prompt.user = rated_user_prompt(task, prompt_profile_id, rubric_id, camera_context);
  return prompt;
}

ProviderResult<BuiltPrompt> build_describe_prompt(std::string_view prompt_profile_id,
                                                  std::string_view output_language) {
  // The loaded file lives only for this call. That is enough because BuiltPrompt owns its strings
  // and holds no views into the profile.
  auto file = load_prompt_profiles();
  if (!file.ok()) return file.error();
  return describe_prompt_from(file.value(), prompt_profile_id, output_language);
}

ProviderResult<BuiltPrompt> build_score_prompt(std::string_view prompt_profile_id,
                                               std::string_view rubric_id,
                                               std::string_view rating_severity,
                                               std::string_view output_language,
                                               std::string_view camera_context,
                                               bool include_rating_reasons) {
  auto file = load_prompt_profiles();
  if (!file.ok()) return file.error();
  return score_prompt_from(file.value(), prompt_profile_id, rubric_id, rating_severity,
                           output_language, camera_context, include_rating_reasons);
}

ProviderResult<BuiltPrompt> build_analyze_prompt(std::string_view prompt_profile_id,
                                                 std::string_view rubric_id,
                                                 std::string_view rating_severity,
                                                 std::string_view output_language,
                                                 std::string_view camera_context,
                                                 bool include_understanding, bool include_rating,
                                                 bool include_rating_reasons) {
  auto file = load_prompt_profiles();
  if (!file.ok()) return file.error();
  return analyze_prompt_from(file.value(), prompt_profile_id, rubric_id, rating_severity,
                             output_language, camera_context, include_understanding, include_rating,
                             include_rating_reasons);
}

}  // namespace orvane::cortex::service::image_analysis
