#pragma once

// The prompt profile file: the system prompts, instructions and rating personas that the
// remote drivers send, kept out of the code. The file is found, read and checked afresh for
// every prompt build, so an edit takes effect at the next call and a bad file fails every
// remote call until it is mended.

#include "service/image_analysis/image_analysis_provider.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::image_analysis {

struct SimpleTaskPrompt {
  std::string system;
  std::string instruction;
  std::string return_instruction;
};

// The score and analyze tasks add one persona sentence per severity level.
struct RatedTaskPrompt {
  std::string system;
  std::map<std::string, std::string, std::less<>> severity_append;
  std::string instruction;
  std::string return_instruction;
};

struct PromptProfile {
  std::string id;
  std::optional<std::string> display_name;
  SimpleTaskPrompt describe;
  RatedTaskPrompt score;
  RatedTaskPrompt analyze;
};

struct PromptFile {
  std::uint32_t schema_version = 0;
  std::string default_profile_id;
  std::vector<PromptProfile> profiles;
};

inline constexpr std::string_view kPromptProfilePathVariable = "ORVANE_CORTEX_PROMPT_PROFILE_PATH";
inline constexpr std::string_view kDefaultPromptProfileFile =
    "configs/prompts/image_analysis_system_prompts.json";
inline constexpr std::string_view kInvalidPromptConfigPrefix = "invalid prompt profile config: ";
// The file is read only when it is a regular file of at most this size; the shipped one is a
// few kilobytes.
inline constexpr std::uint64_t kMaxPromptProfileFileBytes = 1024 * 1024;

// The severity levels, in the order in which they are checked.
inline constexpr std::string_view kSeverityLevels[] = {"lite", "normal", "high", "xhigh", "max"};

// Where the file may be: the variable's value when it is set (raw bytes), then the default
// file under each base directory that is known, in this order.
struct PromptSearch {
  std::optional<std::string> variable = std::nullopt;
  std::optional<std::filesystem::path> current_dir = std::nullopt;
  std::optional<std::filesystem::path> executable_dir = std::nullopt;
  std::optional<std::filesystem::path> source_dir = std::nullopt;  // set by development builds only
};

// The search of this process: its environment, working directory and executable.
PromptSearch process_prompt_search();

// The validated file, or Upstream "invalid prompt profile config: " + the reason.
ProviderResult<PromptFile> load_prompt_profiles();
ProviderResult<PromptFile> load_prompt_profiles(const PromptSearch& search);

}  // namespace orvane::cortex::service::image_analysis
