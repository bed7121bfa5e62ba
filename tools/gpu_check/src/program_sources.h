#pragma once

#include <QStringList>

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::gpu_check {

// A program as the program store registered it: its name and its source paths under the build
// source root.
struct RegisteredProgram {
  std::string name;
  std::vector<std::filesystem::path> sources;
};

// The registered programs, sorted by name, read from the process-wide program store.
std::vector<RegisteredProgram> RegisteredPrograms();

// Checks that there are programs, that each has sources, and that every source lies under
// `source_root` with its relative path listed in `inventory`. Throws std::runtime_error with
// the first failure.
void CheckProgramSourcesAreInventoried(const std::vector<RegisteredProgram>& programs,
                                       const std::filesystem::path& source_root, const QStringList& inventory);

}  // namespace orvane::gpu_check
