#include "server/serve.h"

#include "logging.h"
#include "orvane/proto/descriptor_set.h"
#include "panic.h"
#include "server/ai_runtime.h"
#include "server/health_service.h"
#include "server/listener.h"
#include "server/model_manager.h"
#include "server/reflection_service.h"
#include "server/semantic.h"
#include "server/semantic_routes.h"
#include "server/socket_address.h"
#include "service/profile_catalogue.h"

namespace orvane::cortex::server {

std::shared_ptr<const RouteTable> build_router(const config::ServiceConfig& config,
                                               const assembly::ServiceObjects& objects,
                                               runtime::Runtime& runtime) {
  auto semantic = spawn_image_batch_worker(runtime.executor(), runtime.blocking_pool(),
                                           objects.engine, config.semantic.batch_cap,
                                           config::batch_wait(config.semantic));
  auto model_manager = std::make_shared<const ModelManagerServer>(
      config.semantic.model_root, config.semantic.hf_endpoint, service::service_profile_catalogue());
  auto catalog = DescriptorCatalog::build(orvane::proto::ai_descriptor_set());
  if (!catalog) panic("failed to build reflection service");
  const auto semantic_limit = static_cast<std::size_t>(config.max_message_bytes);

  auto routes = std::make_shared<RouteTable>();
  routes->mount(reflection_routes(std::move(catalog)));
  routes->mount(health_routes());
  routes->mount(model_manager_routes(std::move(model_manager), runtime.blocking_pool()));
  routes->mount(semantic_routes(std::move(semantic), runtime.executor(), semantic_limit));
  // The services below answer every method as unimplemented until their handlers are
  // mounted; their limits are in place already.
  routes->mount(ai_runtime_routes(
      std::make_shared<const AiRuntimeServer>(objects.capabilities, objects.vault, objects.registry)));
  routes->mount({"orvane.ai.ImageAnalysisService", {}, {}});
  routes->mount({"orvane.ai.SegmentationService",
                 {kSegmentationMessageLimit, kSegmentationMessageLimit},
                 {}});
  return routes;
}

std::shared_ptr<const RouteTable> build_router(const config::ServiceConfig& config) {
  static runtime::Runtime runtime(runtime::RuntimeOptions{2});
  auto objects = assembly::build_service_objects(config, service::prepare_clip_semantic_engine);
  if (!objects) panic(objects.error().message());
  return build_router(config, *objects, runtime);
}

std::optional<StartupError> serve(config::ServiceConfig config, const assembly::ServiceObjects& objects,
                                  runtime::Runtime& runtime) {
  const auto address = parse_socket_address(config::bind_address(config));
  if (!address) return StartupError("invalid socket address syntax");
  logging::info("orvane_cortex::bootstrap", "starting orvane_cortex on " + *address);
  auto running = start_server(*address, build_router(config, objects, runtime));
  if (!running) return StartupError("transport error");
  running->server->Wait();
  return std::nullopt;
}

}  // namespace orvane::cortex::server
