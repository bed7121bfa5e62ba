/*
 * Copies the registered programs out of the store and compares their source paths, as text
 * relative to the source root, with the asset list. No file is opened here.
 */
#include "program_sources.h"

#include <stdexcept>

#include "orvane/opencl/shader_forge.h"

namespace orvane::gpu_check {

std::vector<RegisteredProgram> RegisteredPrograms() {
  auto& store = ShaderForge::Instance();
  std::vector<RegisteredProgram> programs;
  for (auto& name : store.RegisteredProgramNames()) {
    // The name is still needed for this lookup, so it is moved from only afterwards.
    auto sources = store.RegisteredSourcePaths(name);
    programs.push_back({std::move(name), std::move(sources)});
  }
  return programs;
}

void CheckProgramSourcesAreInventoried(const std::vector<RegisteredProgram>& programs,
                                       const std::filesystem::path& source_root, const QStringList& inventory) {
  if (programs.empty()) {
    throw std::runtime_error("No OpenCL programs are registered");
  }
  for (const auto& program : programs) {
    if (program.sources.empty()) {
      throw std::runtime_error("OpenCL program has no sources: " + program.name);
    }
    for (const auto& source : program.sources) {
      // Lexical on purpose: the paths are compared as registered, neither one normalised.
      const auto relative = source.lexically_relative(source_root);
      // Under root /a/b, /a/b/x/k.cl becomes x/k.cl and passes, while /a/c.cl becomes ../../a/c.cl
      // or ../c.cl and is refused for its first part.
      if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
        throw std::runtime_error("OpenCL source is outside the source root: " + program.name);
      }
      // Generic form joins the parts with "/".
      const std::string listed = relative.generic_string();
      if (!inventory.contains(QString::fromStdString(listed))) {
        throw std::runtime_error("OpenCL source is absent from the package inventory: " + listed);
      }
    }
  }
}

}  // namespace orvane::gpu_check
