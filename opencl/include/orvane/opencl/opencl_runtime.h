#pragma once

#include "orvane/opencl/opencl_initialization_options.h"
#include "orvane/opencl/shader_forge_export.h"

namespace orvane {

// Registers the built-in program manifests, then initialises the hub with `options`.
ORVANE_SHADERFORGE_API void InitializeOpenClRuntime(const OpenClInitializationOptions& options);
// InitializeOpenClRuntime, then WarmUpOpenClRuntime.
ORVANE_SHADERFORGE_API void PrepareOpenClRuntime(const OpenClInitializationOptions& options);
// InitializeOpenClRuntime reporting any failure as false; the text is dropped.
ORVANE_SHADERFORGE_API bool TryInitializeOpenClRuntime(const OpenClInitializationOptions& options);
// PrepareOpenClRuntime reporting any failure as false; the text is dropped.
ORVANE_SHADERFORGE_API bool TryPrepareOpenClRuntime(const OpenClInitializationOptions& options);
// Registers manifests added since the last call and builds every required program.
ORVANE_SHADERFORGE_API void WarmUpOpenClRuntime();

}  // namespace orvane
