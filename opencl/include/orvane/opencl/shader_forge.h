#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvane/opencl/opencl_api.h"
#include "orvane/opencl/opencl_program_descriptor.h"
#include "orvane/opencl/shader_forge_export.h"

namespace orvane {

// The process-wide store of OpenCL programs. Each registered program is built on the hub's
// context at most once, by its first caller, while concurrent callers wait; a failed build is
// remembered and reported to every later caller. Programs it returns stay its own until the
// process ends: callers never release them.
class ORVANE_SHADERFORGE_API ShaderForge {
 public:
  using BuildTraceSink = std::function<void(std::string_view)>;

  static ShaderForge& Instance();

  ShaderForge(const ShaderForge&) = delete;
  ShaderForge& operator=(const ShaderForge&) = delete;

  // Throws std::runtime_error for an empty name, no sources or a name already registered.
  void RegisterProgram(OpenClProgramDescriptor descriptor);
  // The built program, building it first if needed; throws the build's failure.
  cl_program GetProgram(std::string_view name);
  bool IsProgramBuilt(std::string_view name) const;
  // Sorted ascending by byte value.
  std::vector<std::string> RegisteredProgramNames() const;
  // The registered (unresolved) paths; empty for an unknown name.
  std::vector<std::filesystem::path> RegisteredSourcePaths(std::string_view name) const;
  // Empty for an unknown name.
  std::string RegisteredBuildOptions(std::string_view name) const;
  // Receives every build's begin and end line; an empty function removes the sink. The sink
  // must not call SetBuildTraceSink.
  void SetBuildTraceSink(BuildTraceSink sink);

  // Builds every registered program in name order; the first failure propagates.
  void WarmUpAllPrograms();
  // Builds every program marked required; the first failure propagates.
  void WarmUpRequiredPrograms();

 private:
  struct ProgramSlot;

  ShaderForge();
  ~ShaderForge();

  std::shared_ptr<ProgramSlot> GetProgramSlot(const std::string& name) const;
  cl_program BuildProgram(const std::shared_ptr<ProgramSlot>& slot);
  void TraceBuild(std::string_view line);
  static std::vector<std::string> LoadSourceText(const std::string& program,
                                                 const std::vector<std::filesystem::path>& sources);
  static std::string GetBuildLog(cl_program program, cl_device_id device);

  mutable std::mutex programs_mutex_;
  std::unordered_map<std::string, std::shared_ptr<ProgramSlot>> programs_;
  std::mutex trace_mutex_;
  BuildTraceSink trace_sink_;
};

}  // namespace orvane
