#include "server/image_analysis/image_analysis_routes.h"

#include "server/unary.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace orvane::cortex::server::image_analysis {

namespace {

namespace ai = orvane::ai;

// How often a waiting call looks whether its client is still there.
constexpr std::chrono::milliseconds kClientCheckPeriod{50};

asio::awaitable<void> client_gone(CancelFlag cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!cancelled->load()) {
    timer.expires_after(kClientCheckPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The handler's answer, or nothing when the client went away first: the handler is then
// abandoned where it waits.
template <typename Response>
asio::awaitable<std::optional<Answer<Response>>> unless_client_gone(asio::awaitable<Answer<Response>> handler,
                                                                    CancelFlag cancelled) {
  using namespace asio::experimental::awaitable_operators;
  auto watch = client_gone(std::move(cancelled));
  auto race = std::move(watch) || std::move(handler);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0) co_return std::nullopt;
  co_return std::get<1>(std::move(outcome));
}

template <typename Request, typename Response,
          asio::awaitable<Answer<Response>> (ImageAnalysisServer::*Handler)(Request) const>
MethodRoute method(std::string name, const std::shared_ptr<const ImageAnalysisServer>& server,
                   const asio::any_io_executor& executor) {
  return unary<Request, Response>(std::move(name), [server, executor](Call<Request> call, Reply<Response> reply) {
    auto handler = ((*server).*Handler)(std::move(call.request));
    asio::co_spawn(asio::make_strand(executor), unless_client_gone(std::move(handler), std::move(call.cancelled)),
                   [reply, server](std::exception_ptr failure, std::optional<Answer<Response>> answer) {
                     if (failure) {
                       // A lock whose holder failed aborts the request with the lock's text.
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& error) {
                         reply.fail(grpc::Status(grpc::StatusCode::INTERNAL, error.what()));
                       } catch (...) {
                       }
                       return;
                     }
                     if (!answer) return;  // the client is gone; nobody reads an answer
                     if (!*answer) {
                       reply.fail(std::move(*answer).error());
                     } else {
                       reply.send(std::move(*answer).value());
                     }
                   });
  });
}

}  // namespace

ServiceRoutes image_analysis_routes(std::shared_ptr<const ImageAnalysisServer> server,
                                    const asio::any_io_executor& executor) {
  using S = ImageAnalysisServer;
  ServiceRoutes routes{std::string(kImageAnalysisServiceName), {}, {}};
  auto& m = routes.methods;
  m.push_back(method<ai::DescribeImageRequest, ai::DescribeImageResponse, &S::handle_describe_image>(
      "DescribeImage", server, executor));
  m.push_back(
      method<ai::ScoreImageRequest, ai::ScoreImageResponse, &S::handle_score_image>("ScoreImage", server, executor));
  m.push_back(method<ai::AnalyzeImageRequest, ai::AnalyzeImageResponse, &S::handle_analyze_image>(
      "AnalyzeImage", server, executor));
  m.push_back(method<ai::BatchAnalyzeImageRequest, ai::BatchAnalyzeImageResponse, &S::handle_batch_analyze_image>(
      "BatchAnalyzeImage", server, executor));
  m.push_back(
      method<ai::ListModelsRequest, ai::ListModelsResponse, &S::handle_list_models>("ListModels", server, executor));
  return routes;
}

}  // namespace orvane::cortex::server::image_analysis
