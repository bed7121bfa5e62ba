#pragma once

// The one way a service mounts a unary handler: `handler_route`, or `member_route` for a
// handler that is a member of the service's server object. A handler has one of three shapes,
// told apart by what it can be called with:
//
//   asio::awaitable<Answer<PingResponse>> ping(PingRequest request);
//   asio::awaitable<Answer<DescribeResponse>> describe(DescribeRequest request, ClientGone gone);
//   void start_embed(EmbedRequest request, ClientGone gone, AnswerSink<EmbedResponse> answer);
//
// The first two run as a task on a strand of their own, raced with the client's departure
// (`unless_gone`): a client that leaves abandons the task at its current wait, and a task
// that fails is answered at once. The second is handed the call's client-gone signal as
// well, for the steps that must not start, or must be undone, once nobody hears the answer
// (a pool job that is not run, a session that is ended). The third starts its work on the
// thread that delivered the request and answers later from any thread, without a task of its
// own; it drops its work itself when the signal says the client has left.
//
//   routes.methods.push_back(member_route<PingRequest, PingResponse, &Server::ping>(
//       "Ping", server, executor, kLogTarget));
//
// A handler passed to handler_route calls the coroutine; it is not a coroutine lambda itself,
// whose captures would be read through the lambda object after the first suspension. Blocking
// work inside a handler goes through runtime::run_blocking, which also explains the g++ 12
// rule for co_await that every handler follows.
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

#include <memory>
#include <string>
#include <string_view>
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

namespace detail {

// Runs `work` on a new strand of `executor`, raced with the client's departure; a failure
// that is not the abandonment of a departed client's call is answered through `done` by the
// failure policy. Compiled once: each route only builds `work`.
void spawn_raced(const asio::any_io_executor& executor, asio::awaitable<void> work, ClientGone gone,
                 Completion done, std::string_view method, std::string_view log_target);

template <class Response>
asio::awaitable<void> answer_from(asio::awaitable<Answer<Response>> task, Reply<Response> reply) {
  auto answer = co_await std::move(task);
  deliver_answer(reply, std::move(answer));
}

// A member that answers at once still answers inside the call's task, not on gRPC's thread.
template <class Response, auto Handler, class Server, class Request>
asio::awaitable<Answer<Response>> answer_now(std::shared_ptr<Server> server, Request request) {
  co_return ((*server).*Handler)(std::move(request));
}

}  // namespace detail

template <class Request, class Response, class Handler>
MethodRoute handler_route(std::string name, asio::any_io_executor executor, Handler handler,
                          std::string_view log_target) {
  return unary<Request, Response>(
      name, [executor = std::move(executor), handler = std::move(handler), name,
             target = std::string(log_target)](Call<Request> call, Reply<Response> reply) {
        try {
          if constexpr (std::is_invocable_v<const Handler&, Request, ClientGone,
                                            AnswerSink<Response>>) {
            handler(std::move(call.request), std::move(call.client_gone),
                    AnswerSink<Response>([reply](Answer<Response> answer) {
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
            detail::spawn_raced(executor, detail::answer_from(std::move(task), reply),
                                std::move(call.client_gone), reply.completion(), name, target);
          }
        } catch (...) {
          reply.fail(handler_failure(std::current_exception(), name, target));
        }
      });
}

// `Handler`, a member of `Server`, bound to `server` (which the route keeps alive): a
// coroutine of one of the first two shapes, or a plain function that returns its answer.
template <class Request, class Response, auto Handler, class Server>
MethodRoute member_route(std::string name, std::shared_ptr<Server> server,
                         asio::any_io_executor executor, std::string_view log_target) {
  return handler_route<Request, Response>(
      std::move(name), std::move(executor),
      [server = std::move(server)](Request request, ClientGone gone) {
        if constexpr (std::is_invocable_v<decltype(Handler), Server&, Request, ClientGone>) {
          return ((*server).*Handler)(std::move(request), std::move(gone));
        } else if constexpr (std::is_invocable_r_v<asio::awaitable<Answer<Response>>,
                                                   decltype(Handler), Server&, Request>) {
          return ((*server).*Handler)(std::move(request));
        } else {
          return detail::answer_now<Response, Handler>(server, std::move(request));
        }
      },
      log_target);
}

}  // namespace orvane::cortex::server
