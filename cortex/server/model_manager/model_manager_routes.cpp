#include "server/model_manager/model_manager_routes.h"

#include "server/handler.h"

#include <utility>

namespace orvane::cortex::server::model_manager {
namespace {

constexpr std::string_view kModelManagerLogTarget = "orvane_cortex::server::model_manager";

// The calls hash and remove files, so each runs as a job on the blocking pool; a job that
// fails leaves the call with status 13 "internal error", as an unanswered call does.
template <typename Request, typename Response,
          Response (ModelManagerServer::*Handler)(const Request&) const>
asio::awaitable<Answer<Response>> manager_call(std::shared_ptr<const ModelManagerServer> server,
                                               runtime::BlockingPool& pool, Request request) {
  auto task = runtime::run_blocking(
      pool, [server, request = std::move(request)] { return ((*server).*Handler)(request); });
  auto done = co_await std::move(task);
  if (!done) co_return grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
  co_return std::move(done).value();
}

template <typename Request, typename Response,
          Response (ModelManagerServer::*Handler)(const Request&) const>
MethodRoute manager_method(std::string name,
                           const std::shared_ptr<const ModelManagerServer>& server,
                           runtime::BlockingPool& pool, const asio::any_io_executor& executor) {
  return handler_route<Request, Response>(
      std::move(name), executor,
      [server, &pool](Request request) {
        return manager_call<Request, Response, Handler>(server, pool, std::move(request));
      },
      kModelManagerLogTarget);
}

}  // namespace

ServiceRoutes model_manager_routes(std::shared_ptr<const ModelManagerServer> server,
                                   runtime::BlockingPool& pool,
                                   const asio::any_io_executor& executor) {
  using namespace ::semantic;
  using M = ModelManagerServer;
  ServiceRoutes routes{"semantic.ModelManagerService", {}, {}};
  auto& m = routes.methods;
  m.push_back(
      manager_method<ListModelProfilesRequest, ListModelProfilesResponse, &M::list_model_profiles>(
          "ListModelProfiles", server, pool, executor));
  m.push_back(
      manager_method<ListInstalledModelsRequest, ListInstalledModelsResponse,
                     &M::list_installed_models>("ListInstalledModels", server, pool, executor));
  m.push_back(manager_method<ValidateModelRequest, ModelManagerResponse, &M::validate_model>(
      "ValidateModel", server, pool, executor));
  m.push_back(manager_method<DeleteModelRequest, ModelManagerResponse, &M::delete_model>(
      "DeleteModel", server, pool, executor));
  return routes;
}

}  // namespace orvane::cortex::server::model_manager
