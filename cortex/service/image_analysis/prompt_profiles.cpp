/*
 * Finds the prompt profile JSON, reads it within a size bound, parses it and checks its contents,
 * stopping at the first fault. Control runs from load_prompt_profiles through locate,
 * read_text_file, read_prompt_file and validate, in that order, since each step needs the result
 * of the one before. The helpers report plain text reasons, and the loader alone turns them into a
 * ProviderError through invalid_config. No state is kept between calls.
 */
#include "service/image_analysis/prompt_profiles.h"

#include "base/bounded_file.h"
#include "base/environment.h"
#include "base/request_path.h"
#include "base/unicode_text.h"
#include "service/image_analysis/prompt_file_reader.h"

#include <orvane/platform/executable_dir.h>

#include <set>
#include <system_error>
#include <utility>

namespace orvane::cortex::service::image_analysis {

namespace fs = std::filesystem;

namespace {

using Fault = std::optional<std::string>;

ProviderError invalid_config(std::string_view reason) {
  return ProviderError::upstream(std::string(kInvalidPromptConfigPrefix) + std::string(reason));
}

// Looks at existence and type without opening the file, so a file without read permission passes
// here and fails in read_text_file. A failed lookup counts as not readable.
bool is_readable_file(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && fs::exists(status) && !fs::is_directory(status);
}

base::Expected<fs::path, std::string> locate(const PromptSearch& search) {
  // A value that is not valid UTF-8 is treated as if the variable were unset, and the default
  // search goes on. A valid value is decisive: when it names no usable file the search fails here
  // and does not fall back to the default file, so a mistyped path is noticed.
  if (search.variable && base::text::is_valid_utf8(*search.variable)) {
    auto path = base::RequestPath::from_text(kPromptProfilePathVariable, *search.variable);
    if (path && is_readable_file(path->path())) return std::move(*path).path();
    return base::unexpected(std::string(kPromptProfilePathVariable) +
                            " does not point to a JSON file: " + *search.variable);
  }
  // The first base that holds the file wins. Its contents are not looked at yet, so a malformed
  // file in the working directory is reported and does not give way to a good one beside the
  // executable.
  for (const auto& base : {search.current_dir, search.executable_dir, search.source_dir}) {
    if (!base) continue;
    fs::path candidate = *base / fs::path(kDefaultPromptProfileFile);
    if (is_readable_file(candidate)) return candidate;
  }
  return base::unexpected("could not find default prompt profile JSON at " +
                          std::string(kDefaultPromptProfileFile));
}

base::Expected<std::string, std::string> read_text_file(const fs::path& path) {
  const auto failed = [&](const std::string& why) {
    return base::unexpected("failed to read prompt profile JSON " + path.string() + ": " + why);
  };
  auto text = base::read_bounded_file(path, kMaxPromptProfileFileBytes);
  if (!text) return failed(text.error());
  if (!base::text::is_valid_utf8(*text)) return failed("the file is not valid UTF-8 text");
  return text;
}

Fault require_non_blank(std::string_view field, std::string_view value) {
  if (!base::text::is_blank(value)) return std::nullopt;
  return std::string(field) + " must not be empty";
}

// Reports the first blank field by its dotted name, for example "score.system must not be empty".
Fault check_task(std::string_view task, const std::string& system, const std::string& instruction,
                 const std::string& return_instruction) {
  const std::string prefix = std::string(task) + ".";
  if (auto fault = require_non_blank(prefix + "system", system)) return fault;
  if (auto fault = require_non_blank(prefix + "instruction", instruction)) return fault;
  return require_non_blank(prefix + "return_instruction", return_instruction);
}

Fault check_rated_task(std::string_view task, const RatedTaskPrompt& prompt) {
  if (auto fault = check_task(task, prompt.system, prompt.instruction, prompt.return_instruction))
    return fault;
  // Each level must have an entry, and a missing entry is told apart from a blank one:
  // "score.severity_append.high is required" against "must not be empty". Keys outside
  // kSeverityLevels are not looked at here.
  for (std::string_view level : kSeverityLevels) {
    const std::string field = std::string(task) + ".severity_append." + std::string(level);
    auto entry = prompt.severity_append.find(level);
    if (entry == prompt.severity_append.end()) return field + " is required";
    if (auto fault = require_non_blank(field, entry->second)) return fault;
  }
  return std::nullopt;
}

Fault validate(const PromptFile& file) {
  // The version is checked before anything else, because the later checks assume the layout of
  // version 1. The struct's initial value of 0 is refused as well.
  if (file.schema_version != 1) {
    return "unsupported prompt schema_version " + std::to_string(file.schema_version) +
           "; expected 1";
  }
  if (auto fault = require_non_blank("default_profile_id", file.default_profile_id)) return fault;
  if (file.profiles.empty()) return std::string("profiles must contain at least one profile");
  // Holds views into the profile ids, which is valid because the file is const here and outlives
  // the set.
  std::set<std::string_view> seen;
  bool default_present = false;
  for (const PromptProfile& profile : file.profiles) {
    if (auto fault = require_non_blank("profile.id", profile.id)) return fault;
    if (!seen.insert(profile.id).second) return "duplicate prompt profile id " + profile.id;
    if (profile.id == file.default_profile_id) default_present = true;
    const SimpleTaskPrompt& describe = profile.describe;
    if (auto fault = check_task("describe", describe.system, describe.instruction,
                                describe.return_instruction)) {
      return fault;
    }
    if (auto fault = check_rated_task("score", profile.score)) return fault;
    if (auto fault = check_rated_task("analyze", profile.analyze)) return fault;
  }
  // Known only once the loop has seen all the ids, so a fault inside a profile is reported before
  // a missing default.
  if (!default_present)
    return "default_profile_id " + file.default_profile_id + " is not present in profiles";
  return std::nullopt;
}

}  // namespace

PromptSearch process_prompt_search() {
  PromptSearch search;
  search.variable = base::process_environment().get(kPromptProfilePathVariable);
  // With an error code the call does not throw when the working directory cannot be determined;
  // current_dir then stays unset and locate skips it.
  std::error_code error;
  fs::path current = fs::current_path(error);
  if (!error) search.current_dir = std::move(current);
  search.executable_dir = orvane::platform::executable_dir();
#ifdef ORVANE_CORTEX_PROMPT_SOURCE_DIR
  search.source_dir = fs::path(ORVANE_CORTEX_PROMPT_SOURCE_DIR);
#endif
  return search;
}

ProviderResult<PromptFile> load_prompt_profiles() {
  return load_prompt_profiles(process_prompt_search());
}

ProviderResult<PromptFile> load_prompt_profiles(const PromptSearch& search) {
  auto path = locate(search);
  if (!path) return invalid_config(path.error());
  auto text = read_text_file(*path);
  if (!text) return invalid_config(text.error());
  auto file = read_prompt_file(*text);
  if (!file)
    return invalid_config("failed to parse prompt profile JSON " + path->string() + ": " +
                          file.error());
  // These reasons name the field or profile id but not the file, unlike the read and parse
  // messages.
  if (auto fault = validate(*file)) return invalid_config(*fault);
  return std::move(file).value();
}

}  // namespace orvane::cortex::service::image_analysis
