#pragma once

// The one way a service mounts a unary handler: `handler_route`. A handler has one of three
// shapes, told apart by what it can be called with:
//
//   asio::awaitable<Answer<PingResponse>> ping(PingRequest request);
//   asio::awaitable<Answer<DescribeResponse>> describe(DescribeRequest request, ClientGone gone);
//   void start_embed(EmbedRequest request, AnswerSink<EmbedResponse> answer);
//
// The first two run as a task on a strand of their own; the second is handed the call's
// client-gone signal to race with its waits. The third starts its work on the thread that
// delivered the request and answers later from any thread, without a task of its own.
//
//   routes.methods.push_back(handler_route<PingRequest, PingResponse>(
//       "Ping", executor, [server](PingRequest request) { return server->ping(std::move(request));
//       }, kLogTarget));
//
// The handler passed here calls the coroutine; it is not a coroutine lambda itself, whose
// captures would be read through the lambda object after the first suspension. Blocking work
// inside a handler goes through runtime::run_blocking, which also explains the g++ 12 rule for
// co_await that every handler follows.
//
// A handler that ends by an exception is answered by handler_failure(); one abandoned after
// its client went away is not answered at all, because the call has already ended.

#include "base/expected.h"
#include "runtime/unique_function.h"
#include "server/client_gone.h"
#include "server/handler_failure.h"
#include "server/route_table.h"
#include "server/unary.h"

#include <grpcpp/support/status.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace orvane::cortex::server {

// A handler's answer: its reply message, or the call's status without one.
template <typename Response>
using Answer = base::Expected<Response, grpc::Status>;

// Where a handler that answers without a task of its own puts its answer, from any thread.
template <typename Response>
using AnswerSink = runtime::UniqueFunction<void(Answer<Response>)>;

template <class Response>
void deliver_answer(const Reply<Response>& reply, Answer<Response> answer) {
  if (!answer) {
    reply.fail(std::move(answer).error());
  } else {
    reply.send(std::move(answer).value());
  }
}

template <class Request, class Response, class Handler>
MethodRoute handler_route(std::string name, asio::any_io_executor executor, Handler handler,
                          std::string_view log_target) {
  return unary<Request, Response>(
      name, [executor = std::move(executor), handler = std::move(handler), name,
             target = std::string(log_target)](Call<Request> call, Reply<Response> reply) {
        try {
          if constexpr (std::is_invocable_v<const Handler&, Request, AnswerSink<Response>>) {
            handler(std::move(call.request), AnswerSink<Response>([reply](Answer<Response> answer) {
                      deliver_answer(reply, std::move(answer));
                    }));
          } else {
            auto task = [&] {
              if constexpr (std::is_invocable_v<const Handler&, Request, ClientGone>) {
                return handler(std::move(call.request), call.client_gone);
              } else {
                return handler(std::move(call.request));
              }
            }();
            asio::co_spawn(asio::make_strand(executor), std::move(task),
                           [reply, name, target, gone = std::move(call.client_gone)](
                               std::exception_ptr failure, Answer<Response> answer) {
                             if (!failure) {
                               deliver_answer(reply, std::move(answer));
                             } else if (!(gone.signalled() && is_abandonment(failure))) {
                               reply.fail(handler_failure(failure, name, target));
                             }
                           });
          }
        } catch (...) {
          reply.fail(handler_failure(std::current_exception(), name, target));
        }
      });
}

}  // namespace orvane::cortex::server
