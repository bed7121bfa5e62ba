#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvane {

// One OpenCL program: its unique name, the source files whose texts are its source strings
// (in order; absolute paths under the build source root), the compiler options and whether
// the warm-up builds it.
struct OpenClProgramDescriptor {
  std::string name;
  std::vector<std::filesystem::path> sources;
  std::string build_options;  // empty: none
  bool required = false;
};

}  // namespace orvane
