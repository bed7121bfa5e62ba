/*
 * Turns the configuration and the start-up objects into one table of gRPC routes. The parts that
 * need building first, the image batch worker, the model manager server and the reflection
 * catalogue, are made up front and then moved into their routes; the other servers are made in the
 * mount call itself. Blocking work shares the runtime's one pool, and handlers get its executor.
 */
#include "routes.h"

#include "base/panic.h"
#include "orvane/proto/descriptor_set.h"
#include "server/ai_runtime/ai_runtime.h"
#include "server/health/health_service.h"
#include "server/image_analysis/image_analysis_routes.h"
#include "server/model_manager/model_manager.h"
#include "server/model_manager/model_manager_routes.h"
#include "server/reflection_service.h"
#include "server/segmentation/segmentation_routes.h"
#include "server/semantic/semantic.h"
#include "server/semantic/semantic_routes.h"

namespace orvane::cortex {

std::shared_ptr<const server::RouteTable> build_router(const config::ServiceConfig& config,
                                                       const cortex::ServiceObjects& objects,
                                                       runtime::Runtime& runtime) {
  using namespace server;
  // Batch size and waiting time come from the semantic settings; the result is handed on once, to
  // the semantic routes below.
  auto semantic = server::semantic::spawn_image_batch_worker(
      runtime.executor(), runtime.blocking_pool(), objects.engine, config.semantic.batch_cap,
      config::batch_wait(config.semantic));
  auto model_manager = std::make_shared<const server::model_manager::ModelManagerServer>(
      config.semantic.model_root, config.semantic.hf_endpoint, objects.catalogue);
  auto catalog = DescriptorCatalog::build(orvane::proto::ai_descriptor_set());
  // Has to come before the catalogue is moved into the reflection routes, which would otherwise be
  // given an empty one.
  if (!catalog) base::panic("failed to build reflection service");
  // Goes to the semantic routes alone; the other mounts are passed no size limit.
  const auto semantic_limit = static_cast<std::size_t>(config.max_message_bytes);

  // Mutable only while mounting: the return converts it to a pointer to const, so callers cannot
  // mount more through it.
  auto routes = std::make_shared<RouteTable>();
  routes->mount(reflection_routes(std::move(catalog)));
  routes->mount(health::health_routes(runtime.executor()));
  routes->mount(server::model_manager::model_manager_routes(
      std::move(model_manager), runtime.blocking_pool(), runtime.executor()));
  routes->mount(
      server::semantic::semantic_routes(std::move(semantic), runtime.executor(), semantic_limit));
  routes->mount(
      ai_runtime::ai_runtime_routes(std::make_shared<const ai_runtime::AiRuntimeServer>(
                                        objects.capabilities, objects.vault, objects.registry),
                                    runtime.executor()));
  // Takes the same vault and registry as the AI runtime server above, plus the pool, which that
  // server is not given.
  routes->mount(image_analysis::image_analysis_routes(
      std::make_shared<const image_analysis::ImageAnalysisServer>(
          objects.providers, objects.vault, objects.registry, runtime.blocking_pool()),
      runtime.executor()));
  routes->mount(
      segmentation::segmentation_routes(std::make_shared<const segmentation::SegmentationServer>(
                                            objects.segmentation, runtime.blocking_pool()),
                                        runtime.executor()));
  return routes;
}

}  // namespace orvane::cortex
