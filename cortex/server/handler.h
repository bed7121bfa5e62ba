#pragma once

// The one handler shape of the services: a coroutine that takes its request and answers with
// its reply or a gRPC status, mounted on a route by `handler_route`. Blocking work inside a
// handler goes through runtime::run_blocking, which also explains the g++ 12 rule for
// co_await that every handler follows.
//
//   asio::awaitable<Answer<PingResponse>> ping(PingRequest request);
//
//   routes.methods.push_back(handler_route<PingRequest, PingResponse>(
//       "Ping", executor, [server](PingRequest request) { return server->ping(std::move(request)); }));
//
// The handler passed here calls the coroutine; it is not a coroutine lambda itself, whose
// captures would be read through the lambda object after the first suspension.

#include "base/expected.h"
#include "logging/logging.h"
#include "server/route_table.h"
#include "server/unary.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <grpcpp/support/status.h>

#include <exception>
#include <string>
#include <utility>

namespace orvane::cortex::server {

// A handler's answer: its reply message, or the call's status without one.
template <typename Response>
using Answer = Expected<Response, grpc::Status>;

// Runs `handler` (Request -> asio::awaitable<Answer<Response>>) as a task on `executor` for
// every call of the method. A handler that ends by an exception leaves its reply unanswered,
// which ends the call with status 13; with a log target, "handler failed" is logged there
// as a warning with the method's name.
template <class Request, class Response, class Handler>
MethodRoute handler_route(std::string name, asio::any_io_executor executor, Handler handler,
                          std::string failure_log_target = {}) {
  return unary<Request, Response>(
      name, [executor = std::move(executor), handler = std::move(handler), name,
             target = std::move(failure_log_target)](Call<Request> call, Reply<Response> reply) {
        asio::co_spawn(executor, handler(std::move(call.request)),
                       [reply, name, target](std::exception_ptr failure, Answer<Response> answer) {
                         if (failure) {
                           if (!target.empty()) {
                             logging::warn(target, "handler failed", {{"method", name}});
                           }
                           return;
                         }
                         if (!answer) {
                           reply.fail(std::move(answer).error());
                         } else {
                           reply.send(std::move(answer).value());
                         }
                       });
      });
}

}  // namespace orvane::cortex::server
