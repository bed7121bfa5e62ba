#pragma once

// Where the weight files are looked for. The search reads the process's environment,
// executable location and working directory; the inputs that a test cannot change in place
// are gathered in ModelDirSearch so the rules can be checked one by one.

#include <filesystem>
#include <optional>
#include <string>

namespace orvane::neural_cfa {

inline constexpr const char* kModelDirEnvVar = "ORVANE_NEURALCFA_MODEL_DIR";
inline constexpr const char* kBayerWeightFile = "bayer.safetensors";
inline constexpr const char* kXTransWeightFile = "xtrans.safetensors";

struct ModelDirSearch {
  std::optional<std::string> env_value;     // the environment variable, when set
  std::filesystem::path executable_dir;     // empty when unknown
  std::filesystem::path source_models_dir;  // the build's source-tree location; empty when none
};

// The environment, the executable's directory and the build setting of this process.
ModelDirSearch CurrentModelDirSearch();

// The directory of the running program's executable, or an empty path.
std::filesystem::path GetExecutableDir();

// True when the directory's bayer.safetensors, else its xtrans.safetensors, is a regular file.
bool DirHasWeightFiles(const std::filesystem::path& dir);

// The first rule that yields a directory wins; an empty path when none does.
std::filesystem::path ResolveModelDirWith(const std::filesystem::path& option_dir, const ModelDirSearch& search);

}  // namespace orvane::neural_cfa
