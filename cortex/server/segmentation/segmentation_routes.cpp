/*
 * Builds the segmentation service's entry for the route table: its name, its two message limits
 * and one route per handler of the shared server. The method strings form part of the path that
 * calls are matched against, so each must equal the rpc's name exactly; the compiler does not
 * check this.
 */
#include "server/segmentation/segmentation_routes.h"

#include "server/handler.h"
#include "server/segmentation/segmentation_header.h"

#include <string>
#include <utility>

namespace orvane::cortex::server::segmentation {
namespace {

namespace ai = orvane::ai;

// Handler is an auto parameter so that member functions of different signatures fit:
// start_segmentation_session also takes a ClientGone, the others only their request.
template <typename Request, typename Response, auto Handler>
MethodRoute method(std::string name, const std::shared_ptr<const SegmentationServer>& server,
                   const asio::any_io_executor& executor) {
  return member_route<Request, Response, Handler>(std::move(name), server, executor,
                                                  kSegmentationLogTarget);
}

}  // namespace

ServiceRoutes segmentation_routes(std::shared_ptr<const SegmentationServer> server,
                                  const asio::any_io_executor& executor) {
  using S = SegmentationServer;
  // One limit serves both directions. A 4096 x 4096 image at three bytes a pixel takes 50331648 of
  // the 67108864 bytes, which leaves 16777216 for the other fields.
  ServiceRoutes routes{std::string(kSegmentationServiceName),
                       {kSegmentationMessageLimit, kSegmentationMessageLimit},
                       {}};
  // A reference into routes, so each push below lands in the table that is returned.
  auto& m = routes.methods;
  m.push_back(method<ai::LoadSegmentationModelsRequest, ai::LoadSegmentationModelsResponse,
                     &S::load_segmentation_models>("LoadSegmentationModels", server, executor));
  m.push_back(method<ai::UnloadSegmentationModelsRequest, ai::UnloadSegmentationModelsResponse,
                     &S::unload_segmentation_models>("UnloadSegmentationModels", server, executor));
  m.push_back(method<ai::GetSegmentationStatusRequest, ai::GetSegmentationStatusResponse,
                     &S::get_segmentation_status>("GetSegmentationStatus", server, executor));
  m.push_back(method<ai::StartSegmentationSessionRequest, ai::StartSegmentationSessionResponse,
                     &S::start_segmentation_session>("StartSegmentationSession", server, executor));
  m.push_back(method<ai::DecodeSegmentationPromptRequest, ai::DecodeSegmentationPromptResponse,
                     &S::decode_segmentation_prompt>("DecodeSegmentationPrompt", server, executor));
  m.push_back(method<ai::EndSegmentationSessionRequest, ai::EndSegmentationSessionResponse,
                     &S::end_segmentation_session>("EndSegmentationSession", server, executor));
  m.push_back(method<ai::RunSegmentationTaskRequest, ai::RunSegmentationTaskResponse,
                     &S::run_segmentation_task>("RunSegmentationTask", server, executor));
  return routes;
}

}  // namespace orvane::cortex::server::segmentation
