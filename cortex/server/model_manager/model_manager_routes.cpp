#include "server/model_manager/model_manager_routes.h"

#include "server/unary.h"

#include <exception>
#include <utility>

namespace orvane::cortex::server {
namespace {

template <typename Request, typename Response,
          Response (ModelManagerServer::*Handler)(const Request&) const>
MethodRoute manager_method(std::string name, const std::shared_ptr<const ModelManagerServer>& server,
                           runtime::BlockingPool& pool) {
  return unary<Request, Response>(
      std::move(name), [server, &pool](Call<Request> call, Reply<Response> reply) {
        pool.submit([server, request = std::move(call.request), reply](bool cancelled) {
          if (cancelled) return;
          try {
            reply.send(((*server).*Handler)(request));
          } catch (const std::exception&) {
            // The reply goes unanswered: status 13.
          }
        });
      });
}

}  // namespace

ServiceRoutes model_manager_routes(std::shared_ptr<const ModelManagerServer> server,
                                   runtime::BlockingPool& pool) {
  using namespace semantic;
  using M = ModelManagerServer;
  ServiceRoutes routes{"semantic.ModelManagerService", {}, {}};
  auto& m = routes.methods;
  m.push_back(manager_method<ListModelProfilesRequest, ListModelProfilesResponse,
                             &M::list_model_profiles>("ListModelProfiles", server, pool));
  m.push_back(manager_method<ListInstalledModelsRequest, ListInstalledModelsResponse,
                             &M::list_installed_models>("ListInstalledModels", server, pool));
  m.push_back(manager_method<ValidateModelRequest, ModelManagerResponse, &M::validate_model>(
      "ValidateModel", server, pool));
  m.push_back(manager_method<DeleteModelRequest, ModelManagerResponse, &M::delete_model>(
      "DeleteModel", server, pool));
  return routes;
}

}  // namespace orvane::cortex::server
