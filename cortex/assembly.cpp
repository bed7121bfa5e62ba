/*
 * Turns a loaded configuration into the set of objects the server shares, then runs the server
 * with them. The objects are complete before the runtime is created, so a profile that cannot be
 * loaded ends start-up with no runtime to take down. The engine sweeper works on the same engine
 * as the server and is spawned first, because the serve callback holds the calling thread until it
 * returns. Failures to load profiles, start the runtime or serve travel back as StartupError
 * values, and a serve that returns is followed by the runtime's shutdown whether or not it failed.
 */
#include "assembly.h"

#include "engine_sweeper.h"
#include "service/image_analysis/mock_provider.h"
#include "service/provider_config/loader.h"
#include "service/providers/http_util/transfer_engine.h"
#include "service/segmentation/ort_backend.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace orvane::cortex {

namespace {

// Both branches must give an engine, since build_service_objects dereferences the result. The
// factory holds its own copies of what it needs: it may run long after this call, when the
// configuration it was made from has been moved into serve.
std::shared_ptr<service::embedding::SemanticEngine> build_semantic_engine(
    const config::ServiceConfig& config, const StartupHooks& hooks,
    const service::embedding::EnginePreparer& prepare) {
  if (!config::has_model_id(config.semantic)) return service::embedding::new_no_model_engine();
  return std::make_shared<service::embedding::LazySemanticEngine>(
      config.semantic, hooks.catalogue,
      [semantic = config.semantic, residency = config.residency, catalogue = hooks.catalogue,
       prepare, pause = hooks.semantic_prepare_pause] {
        if (pause) pause();
        return service::embedding::build_semantic_engine(semantic, residency, catalogue, prepare);
      });
}

}  // namespace

base::Expected<ServiceObjects, base::StartupError> build_service_objects(
    const config::ServiceConfig& config, const StartupHooks& hooks,
    const service::embedding::EnginePreparer& prepare_engine) {
  // The callee takes only a span, so the slots stay in this local until it returns.
  const auto drivers = service::providers::driver_slots(hooks.codex_oauth);
  return build_service_objects(config, hooks, prepare_engine, drivers);
}

base::Expected<ServiceObjects, base::StartupError> build_service_objects(
    const config::ServiceConfig& config, const StartupHooks& hooks,
    const service::embedding::EnginePreparer& prepare_engine,
    std::span<const service::providers::DriverSlot> drivers) {
  ServiceObjects objects;
  objects.catalogue = hooks.catalogue;
  objects.engine = build_semantic_engine(config, hooks, prepare_engine);
  objects.vault = std::make_shared<service::ai_runtime::CredentialVault>(
      config::default_credential_ttl(config));
  objects.registry = std::make_shared<service::ai_runtime::CancellationRegistry>();

  // Left empty when no directory is configured; the loader is called either way.
  std::optional<std::filesystem::path> profile_dir;
  if (config.provider_config_dir) profile_dir = *config.provider_config_dir;
  auto profiles = service::provider_config::load_provider_configs(profile_dir);
  if (!profiles)
    return base::StartupError("failed to load provider configs", {profiles.error().display()});

  // The mock's capability is taken from the mock itself, before any profile could take its
  // place in the map, so the list always carries it.
  auto mock =
      std::make_shared<service::image_analysis::MockImageAnalysisProvider>(hooks.startup_mock);
  const std::array<service::ai_runtime::AiCapability, 1> mock_capability{mock->capability()};
  // The providers' transfers share one engine, whose bound is fixed before any runs.
  service::providers::http_util::set_shared_transfer_settings(
      {static_cast<std::uint32_t>(config.provider_max_host_connections)});
  auto registry = service::providers::build_provider_registry(*profiles, drivers);

  // The mock first, so that a profile whose provider_id is "mock" takes its place.
  auto providers = std::make_shared<service::image_analysis::ProviderMap>();
  providers->providers.insert_or_assign(std::string(mock->provider_id()), mock);
  // insert_or_assign replaces an entry with the same id, where insert would keep the mock. The
  // providers are moved out, so `registry` must not be read after this loop.
  for (auto& [id, provider] : registry)
    providers->providers.insert_or_assign(id, std::move(provider));
  // The default is an id, not a provider: if a profile took the "mock" entry, the default now
  // names that profile's provider.
  providers->default_provider_id = std::string(mock->provider_id());
  objects.providers = std::move(providers);
  // A provider that keeps state per credential lets it go when the credential is revoked.
  service::providers::follow_credentials(*objects.vault, objects.providers);

  // Built from the profiles, not from the providers that could be built.
  objects.capabilities = service::ai_runtime::build_capabilities(
      *objects.engine, config.max_message_bytes, *profiles, mock_capability);
  objects.segmentation = std::make_shared<service::segmentation::SegmentationEngine>(
      service::segmentation::segmentation_backend_factory());
  if (hooks.segmentation_load_pause) {
    objects.segmentation->set_load_pause(hooks.segmentation_load_pause);
  }
  return objects;
}

std::optional<base::StartupError> run_service_assembly(config::ServiceConfig config,
                                                       const StartupHooks& hooks,
                                                       const Serve& serve,
                                                       AssemblyOptions options) {
  auto objects = build_service_objects(config, hooks, options.prepare_engine);
  if (!objects) return std::move(objects).error();

  // An optional lets the construction sit inside the try while the runtime outlives that block.
  std::optional<runtime::Runtime> rt;
  try {
    rt.emplace(options.runtime);
  } catch (const std::system_error& e) {
    return base::StartupError("failed to initialise the orvane_cortex asynchronous runtime",
                              {base::os_error_text(e.code().value())});
  }

  asio::co_spawn(rt->executor(),
                 cortex::engine_sweeper(objects->engine, rt->blocking_pool(), options.sweep_period),
                 asio::detached);

  // Kept rather than returned at once, so that a failed serve still reaches the shutdown below.
  std::optional<base::StartupError> result;
  if (auto failure = serve(std::move(config), *objects, *rt))
    result = base::StartupError(failure->message());
  // Comes while the objects still exist, as the sweeper on the runtime may be using the engine.
  rt->shutdown();
  return result;
}

}  // namespace orvane::cortex
