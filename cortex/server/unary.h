#pragma once

// Typed face of a unary method for the services' handlers: a handler receives its own
// request type and replies with its own response type, synchronously or later.
//
//   routes.methods.push_back(unary<PingRequest, PingResponse>(
//       "Ping", [](Call<PingRequest> call, Reply<PingResponse> reply) { ... reply.send(r); }));

#include "server/route_table.h"

#include <utility>

namespace orvane::cortex::server {

template <class Request>
struct Call {
  Request request;
  Metadata metadata;
  ClientGone client_gone;
};

template <class Response>
class Reply {
 public:
  explicit Reply(Completion done) : done_(std::move(done)) {}

  void send(Response response) const { done_(std::make_unique<Response>(std::move(response))); }
  void fail(grpc::Status status) const { done_(std::move(status)); }
  const Completion& completion() const { return done_; }

 private:
  Completion done_;
};

template <class Request, class Response, class Handler>
MethodRoute unary(std::string name, Handler handler) {
  UnaryMethod method{&Request::default_instance(),
                     [handler = std::move(handler)](UnaryCall call, Completion done) {
                       Call<Request> typed{std::move(static_cast<Request&>(*call.request)),
                                           std::move(call.metadata), std::move(call.client_gone)};
                       handler(std::move(typed), Reply<Response>(std::move(done)));
                     }};
  return MethodRoute{std::move(name), std::move(method)};
}

}  // namespace orvane::cortex::server
