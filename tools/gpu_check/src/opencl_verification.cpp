/*
 * Runs from files to device: the asset list is read and matched first, then the registered
 * programs are compared with it, and only then is the hub initialised and each program built. A
 * failing step throws, so nothing after it runs and the closing summary is printed only when every
 * program passed.
 */
#include "opencl_verification.h"

#include <cstdio>
#include <string>

#include "gpu_asset_inventory.h"
#include "orvane/opencl/compute_hub.h"
#include "orvane/opencl/opencl_program_registry.h"
#include "orvane/opencl/opencl_source_paths.h"
#include "orvane/opencl/shader_forge.h"
#include "program_kernels.h"
#include "program_sources.h"

namespace orvane::gpu_check {

void PrintBuildTraceLine(std::string_view line) {
  // A string_view need not end in a null byte, so its length decides what is written.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void VerifyOpenCl(const QString& app_dir) {
  const QStringList inventory = ReadGpuAssetInventory(app_dir + "/opencl");
  // Must come before RegisteredPrograms, which reads the names back from the store.
  RegisterOpenClBackendPrograms();
  const auto programs = RegisteredPrograms();
  CheckProgramSourcesAreInventoried(programs, detail::OpenClBuildSourceRoot(), inventory);

  auto& store = ShaderForge::Instance();
  store.SetBuildTraceSink(PrintBuildTraceLine);
  auto& hub = ComputeHub::Instance();
  hub.Initialize({});
  const auto& device = hub.Capabilities();
  PrintBuildTraceLine("OpenCL device=" + device.device_name + " driver=" + device.driver_version);

  unsigned long long total = 0;
  for (const auto& program : programs) {
    const cl_uint kernels = CreateProgramKernels(program.name, store.GetProgram(program.name));
    PrintBuildTraceLine("OpenCL program=" + program.name + " kernels=" + std::to_string(kernels));
    total += kernels;
  }
  PrintBuildTraceLine("gpu.kernels.ok=opencl programs=" + std::to_string(programs.size()) +
                      " kernels=" + std::to_string(total));
}

}  // namespace orvane::gpu_check
