#include "server/model_manager/model_manager_routes.h"

#include "runtime/job_slots.h"
#include "server/handler.h"
#include "server/pool_answer.h"
#include "server/unless_gone.h"

#include <utility>

namespace orvane::cortex::server::model_manager {
namespace {

constexpr std::string_view kModelManagerLogTarget = "orvane_cortex::server::model_manager";

// Hashing is bound by the disk: two jobs of one method at once keep it busy, and more would
// only start more pool threads, each waiting for the others. Each method has slots of its own,
// so a burst of one (validations, say) does not hold up the others (the listings).
constexpr std::size_t kJobSlots = 2;

// The calls hash and remove files, so each runs as a job on the blocking pool, at most
// kJobSlots of each method at a time; a job that fails is logged with the method's name and
// leaves the call with status 13 "internal error". A call whose client leaves while it waits
// for a slot leaves the queue (the route's race), and a job whose call has ended before it
// starts is not run.
template <typename Request, typename Response,
          Response (ModelManagerServer::*Handler)(const Request&) const>
asio::awaitable<Answer<Response>> manager_call(std::shared_ptr<const ModelManagerServer> server,
                                               runtime::BlockingPool& pool, runtime::JobSlots slots,
                                               Request request, std::string method,
                                               ClientGone gone) {
  auto acquire = slots.acquire();
  const runtime::JobSlots::Slot slot = co_await std::move(acquire);
  auto job = [server, request = std::move(request)] { return ((*server).*Handler)(request); };
  auto task = answer_on_pool<Response>(pool, unless_ended(std::move(job), std::move(gone)),
                                       std::move(method), std::string(kModelManagerLogTarget));
  co_return co_await std::move(task);
}

template <typename Request, typename Response,
          Response (ModelManagerServer::*Handler)(const Request&) const>
MethodRoute manager_method(std::string name,
                           const std::shared_ptr<const ModelManagerServer>& server,
                           runtime::BlockingPool& pool, const asio::any_io_executor& executor) {
  const runtime::JobSlots slots(kJobSlots);
  auto handler = [server, &pool, slots, method = name](Request request, ClientGone gone) {
    return manager_call<Request, Response, Handler>(server, pool, slots, std::move(request), method,
                                                    std::move(gone));
  };
  return handler_route<Request, Response>(std::move(name), executor, std::move(handler),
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
