#include "orvane/opencl/opencl_runtime.h"

#include "orvane/opencl/compute_hub.h"
#include "orvane/opencl/opencl_program_registry.h"
#include "orvane/opencl/shader_forge.h"

namespace orvane {

// Manifests are registered before the hub is touched, so a registration failure leaves the
// hub as it was; the warm-up runs only on an initialised hub.
void InitializeOpenClRuntime(const OpenClInitializationOptions& options) {
  RegisterOpenClBackendPrograms();
  ComputeHub::Instance().Initialize(options);
}

void PrepareOpenClRuntime(const OpenClInitializationOptions& options) {
  InitializeOpenClRuntime(options);
  WarmUpOpenClRuntime();
}

bool TryInitializeOpenClRuntime(const OpenClInitializationOptions& options) {
  try {
    InitializeOpenClRuntime(options);
    return true;
  } catch (...) {
    return false;
  }
}

bool TryPrepareOpenClRuntime(const OpenClInitializationOptions& options) {
  if (!TryInitializeOpenClRuntime(options)) {
    return false;
  }
  try {
    RegisterOpenClBackendPrograms();
    ShaderForge::Instance().WarmUpRequiredPrograms();
    return true;
  } catch (...) {
    return false;
  }
}

void WarmUpOpenClRuntime() {
  RegisterOpenClBackendPrograms();
  ShaderForge::Instance().WarmUpRequiredPrograms();
}

}  // namespace orvane
