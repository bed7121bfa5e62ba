#pragma once

// Start-up of the service once its configuration is loaded: the shared objects are built in
// a fixed order (semantic engine, credential vault, cancellation registry, provider profiles
// and providers, capability list, the empty segmentation engine), then the runtime, then the
// engine sweeper, and finally the server runs on the calling thread until the process is
// ended. Nothing loads a model here.

#include "base/startup_error.h"
#include "config/config.h"
#include "runtime/runtime.h"
#include "service/clip/ort_clip.h"
#include "service/embedding/lazy_semantic_engine.h"
#include "service/providers/registry.h"
#include "service_objects.h"
#include "startup_hooks.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace orvane::cortex {

struct AssemblyOptions {
  service::embedding::EnginePreparer prepare_engine = service::clip::prepare_clip_semantic_engine;
  runtime::RuntimeOptions runtime;
  std::chrono::steady_clock::duration sweep_period = std::chrono::seconds(5);
};

// The engine, vault, registry, providers, capability list and segmentation engine, in
// start-up order, with the hooks' catalogue, start-up mock and Codex OAuth settings. Profiles
// that cannot be loaded end start-up.
base::Expected<ServiceObjects, base::StartupError> build_service_objects(
    const config::ServiceConfig& config, const StartupHooks& hooks,
    const service::embedding::EnginePreparer& prepare_engine);

// The same with the providers built for `drivers` instead of the program's drivers.
base::Expected<ServiceObjects, base::StartupError> build_service_objects(
    const config::ServiceConfig& config, const StartupHooks& hooks,
    const service::embedding::EnginePreparer& prepare_engine,
    std::span<const service::providers::DriverSlot> drivers);

// Runs the server with the objects on the runtime; returns only when it cannot start (or ends).
using Serve = std::function<std::optional<base::StartupError>(
    config::ServiceConfig config, const ServiceObjects& objects, runtime::Runtime& runtime)>;

// The whole assembly: objects, runtime, sweeper, then `serve` on the calling thread. A serve
// error comes back as its own text alone, without causes.
std::optional<base::StartupError> run_service_assembly(config::ServiceConfig config,
                                                       const StartupHooks& hooks,
                                                       const Serve& serve,
                                                       AssemblyOptions options = {});

}  // namespace orvane::cortex
