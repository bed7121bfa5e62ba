#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvane/opencl/opencl_program_descriptor.h"
#include "orvane/opencl/shader_forge_export.h"

namespace orvane {

// A named group of programs handed to the program store together.
struct OpenClProgramManifest {
  std::string name;
  std::vector<OpenClProgramDescriptor> programs;
};

// The process-wide list of program manifests, remembering which ones reached the program store.
class ORVANE_SHADERFORGE_API OpenClBackendProgramRegistry {
 public:
  static OpenClBackendProgramRegistry& Instance();

  OpenClBackendProgramRegistry(const OpenClBackendProgramRegistry&) = delete;
  OpenClBackendProgramRegistry& operator=(const OpenClBackendProgramRegistry&) = delete;

  // Adds a manifest not yet handed to the store; throws for an empty or duplicate name or a
  // manifest without programs.
  void RegisterManifest(OpenClProgramManifest manifest);
  // Hands every manifest not yet handed over to the program store.
  void RegisterAllPrograms();
  // Hands one manifest over unless that was done already; throws for an unknown name.
  void RegisterProgramsForManifest(std::string_view name);
  // Sorted ascending by byte value.
  std::vector<std::string> RegisteredManifestNames() const;

 private:
  struct ManifestSlot {
    std::string name;
    std::vector<OpenClProgramDescriptor> programs;
    bool registered = false;
    // How many descriptors from the front already reached the store. A hand-over that failed
    // part-way resumes here, so the descriptors it did hand over cannot clash with themselves.
    std::size_t handed_over = 0;
  };

  OpenClBackendProgramRegistry();
  ~OpenClBackendProgramRegistry();

  static void HandOver(ManifestSlot& slot);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, ManifestSlot> manifests_;
};

// Each adds its built-in manifest to the registry once per process; a failed attempt is retried
// by the next call.
ORVANE_SHADERFORGE_API void RegisterOpenClRawProcessorPrograms();
ORVANE_SHADERFORGE_API void RegisterOpenClGeometryPrograms();
ORVANE_SHADERFORGE_API void RegisterOpenClScopePrograms();
ORVANE_SHADERFORGE_API void RegisterOpenClNeuralCfaPrograms();
ORVANE_SHADERFORGE_API void RegisterOpenClGpuDagPrograms();

// Adds the five built-in manifests once, then hands every manifest not yet handed over to the
// program store, on every call.
ORVANE_SHADERFORGE_API void RegisterOpenClBackendPrograms();

}  // namespace orvane
