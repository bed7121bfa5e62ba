#pragma once

// Start-up of the service once its configuration is loaded: the shared objects are built in
// a fixed order (semantic engine, credential vault, cancellation registry, provider profiles
// and providers, capability list), then the runtime, then the engine sweeper, and finally the
// server runs on the calling thread until the process is ended. Nothing loads a model here.

#include "config.h"
#include "runtime/runtime.h"
#include "service/cancellation_registry.h"
#include "service/capabilities.h"
#include "service/credential_vault.h"
#include "service/embedding.h"
#include "service/image_analysis_provider.h"
#include "service/lazy_semantic_engine.h"
#include "service/ort_clip.h"
#include "startup_error.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orvane::cortex::assembly {

// What the gRPC services share, each built once. The provider map, its default id and the
// capability list never change after start-up.
struct ServiceObjects {
  std::shared_ptr<service::SemanticEngine> engine;
  std::shared_ptr<service::CredentialVault> vault;
  std::shared_ptr<service::CancellationRegistry> registry;
  std::shared_ptr<const service::ProviderMap> providers;
  service::CapabilityList capabilities;
};

struct AssemblyOptions {
  service::EnginePreparer prepare_engine = service::prepare_clip_semantic_engine;
  runtime::RuntimeOptions runtime;
  std::chrono::steady_clock::duration sweep_period = std::chrono::seconds(5);
};

// The engine, vault, registry, providers and capability list, in start-up order.
Expected<ServiceObjects, StartupError> build_service_objects(const config::ServiceConfig& config,
                                                             const service::EnginePreparer& prepare_engine);

// Runs the server with the objects on the runtime; returns only when it cannot start (or ends).
using Serve = std::function<std::optional<StartupError>(config::ServiceConfig config,
                                                        const ServiceObjects& objects, runtime::Runtime& runtime)>;

// The whole assembly: objects, runtime, sweeper, then `serve` on the calling thread. A serve
// error comes back as its own text alone, without causes.
std::optional<StartupError> run_service_assembly(config::ServiceConfig config, const Serve& serve,
                                                 AssemblyOptions options = {});

}  // namespace orvane::cortex::assembly
