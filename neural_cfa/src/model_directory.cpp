/*
 * Decides which directory the network weights are loaded from. CurrentModelDirSearch gathers the
 * places that depend on the process, and ResolveModelDirWith tries them in a fixed order, so the
 * order can be run on made-up inputs.
 */
#include "model_directory.h"

#include "neural_cfa_build_config.h"
#include "orvane/platform/executable_dir.h"

#include <array>
#include <cstdlib>
#include <system_error>

namespace orvane::neural_cfa {
namespace {

namespace fs = std::filesystem;

// The error_code overload does not throw for a path that cannot be examined; it simply counts as
// no file.
bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool IsDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Searched from the working directory, for runs from a checkout of the editor's sources.
constexpr std::array<const char*, 6> kWorkingDirCandidates = {
    "orvane_studio/src/config/models",
    "../orvane_studio/src/config/models",
    "../../orvane_studio/src/config/models",
    "../../../orvane_studio/src/config/models",
    "src/config/models",
    "../src/config/models",
};

}  // namespace

ModelDirSearch CurrentModelDirSearch() {
  ModelDirSearch search;
  if (const char* value = std::getenv(kModelDirEnvVar)) search.env_value = value;
  search.executable_dir = GetExecutableDir();
  search.source_models_dir = ORVANE_NEURALCFA_SOURCE_MODELS_DIR_TEXT;
  return search;
}

fs::path GetExecutableDir() { return platform::executable_dir().value_or(fs::path()); }

// One of the two weight files is enough.
bool DirHasWeightFiles(const fs::path& dir) {
  return IsRegularFile(dir / kBayerWeightFile) || IsRegularFile(dir / kXTransWeightFile);
}

fs::path ResolveModelDirWith(const fs::path& option_dir, const ModelDirSearch& search) {
  // An explicit option or environment value is returned unchecked, so a wrong path does not fall
  // through to another directory.
  if (!option_dir.empty()) return option_dir;
  if (search.env_value && !search.env_value->empty()) return fs::path(*search.env_value);
  if (!search.executable_dir.empty()) {
    // Here the directory only has to exist; the later candidates must also hold a weight file.
    for (const fs::path& candidate : {search.executable_dir / "config" / "models", search.executable_dir / "models"}) {
      if (IsDirectory(candidate)) return candidate;
    }
  }
  if (!search.source_models_dir.empty() && DirHasWeightFiles(search.source_models_dir)) return search.source_models_dir;
  for (const char* candidate : kWorkingDirCandidates) {
    if (DirHasWeightFiles(candidate)) return fs::path(candidate);
  }
  // An empty path means nothing was found.
  return {};
}

}  // namespace orvane::neural_cfa
