/*
 * Builds the route table that ties each method name of the image-analysis service to its request
 * type, response type and handler. A local template wraps the general route builder with this
 * service's log target. The entries are then appended one by one to a table that already carries
 * the service name.
 */
#include "server/image_analysis/image_analysis_routes.h"

#include "server/handler.h"

#include <string>
#include <utility>

namespace orvane::cortex::server::image_analysis {

namespace {

namespace ai = orvane::ai;

// The handler is a template argument, so it is bound at compile time, while server and executor
// are passed on at run time.
template <typename Request, typename Response, auto Handler>
MethodRoute method(std::string name, const std::shared_ptr<const ImageAnalysisServer>& server,
                   const asio::any_io_executor& executor) {
  return member_route<Request, Response, Handler>(std::move(name), server, executor,
                                                  kImageAnalysisLogTarget);
}

}  // namespace

ServiceRoutes image_analysis_routes(std::shared_ptr<const ImageAnalysisServer> server,
                                    const asio::any_io_executor& executor) {
  using S = ImageAnalysisServer;
  ServiceRoutes routes{std::string(kImageAnalysisServiceName), {}, {}};
  auto& m = routes.methods;
  // The name is a plain string that the compiler does not check against the handler beside it.
  m.push_back(
      method<ai::DescribeImageRequest, ai::DescribeImageResponse, &S::handle_describe_image>(
          "DescribeImage", server, executor));
  m.push_back(method<ai::ScoreImageRequest, ai::ScoreImageResponse, &S::handle_score_image>(
      "ScoreImage", server, executor));
  m.push_back(method<ai::AnalyzeImageRequest, ai::AnalyzeImageResponse, &S::handle_analyze_image>(
      "AnalyzeImage", server, executor));
  m.push_back(method<ai::BatchAnalyzeImageRequest, ai::BatchAnalyzeImageResponse,
                     &S::handle_batch_analyze_image>("BatchAnalyzeImage", server, executor));
  m.push_back(method<ai::ListModelsRequest, ai::ListModelsResponse, &S::handle_list_models>(
      "ListModels", server, executor));
  return routes;
}

}  // namespace orvane::cortex::server::image_analysis
