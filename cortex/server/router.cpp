/*
 * Routes generic gRPC calls to the method their path names and drives them through the callback
 * API. Router::CreateReactor picks a reactor for the call, and the reactor deletes itself in
 * OnDone, the last callback gRPC makes. A unary call goes from reading through decoding to the
 * handler, whose outcome comes back through a Completion to deliver, the one place that finishes
 * it. A stream has one read or one write under way at a time, so its reactor needs no lock.
 */
#include "server/router.h"

#include "server/handler_failure.h"
#include "server/message_codec.h"

#include <mutex>

namespace orvane::cortex::server {
namespace {

namespace pb = google::protobuf;

constexpr std::string_view kLogTarget = "orvane_cortex::server";

grpc::Status internal_error() {
  return grpc::Status(grpc::StatusCode::INTERNAL, std::string(kHandlerFailedText));
}

// Copies the headers because gRPC's references end with the call, while a handler may still hold
// its metadata. The sizes are passed on since the references need not end in a null character.
Metadata copy_metadata(const grpc::GenericCallbackServerContext& context) {
  Metadata metadata;
  for (const auto& [name, value] : context.client_metadata()) {
    metadata.emplace(std::string(name.data(), name.size()),
                     std::string(value.data(), value.size()));
  }
  return metadata;
}

// Refuses a path without a route: the constructor finishes the call before any message is read.
class UnimplementedReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnimplementedReactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

// One unary call: read every request message (the first is kept, later ones are
// checked and dropped), call the handler once the client has finished sending, and
// finish exactly once with the reply or a status. The handler's completion may come
// from any thread, also after the client has gone; the shared state keeps it from
// touching the reactor once the call is finished.
class UnaryReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnaryReactor(grpc::GenericCallbackServerContext* context,
               std::shared_ptr<const RouteTable> routes, const ServiceRoutes& service,
               const UnaryMethod& method)
      : context_(context),
        routes_(std::move(routes)),
        service_(service),
        method_(method),
        state_(std::make_shared<State>(this)) {
    StartRead(&incoming_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // A cancelled call fails its read just as a finished request does; without this check the
      // handler would be run for a client that has gone.
      if (context_->IsCancelled()) return;  // OnCancel finishes the call
      if (!request_) {
        deliver(state_, grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
        return;
      }
      invoke();
      return;
    }
    auto decoded =
        decode_message(incoming_, *method_.request_prototype, service_.limits.decode_limit(),
                       method_.secret_request ? RequestBytes::secret : RequestBytes::plain);
    incoming_.Clear();
    // Later messages are held to this as well: a second message that does not decode fails the
    // call, even though a good one would be dropped.
    if (auto* status = std::get_if<grpc::Status>(&decoded)) {
      deliver(state_, std::move(*status));
      return;
    }
    if (!request_) request_ = std::move(std::get<std::unique_ptr<pb::Message>>(decoded));
    // OnCancel may finish the call on another thread, so the flag is checked and the read started
    // under one lock; otherwise a read could follow Finish.
    std::lock_guard lock(state_->mutex);
    if (!state_->finished) StartRead(&incoming_);
  }

  // Signals first so that a handler still at work can learn the client has left; its later outcome
  // is then ignored by deliver.
  void OnCancel() override {
    client_gone_.signal();
    deliver(state_, grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"));
  }

  void OnDone() override { delete this; }

 private:
  // Shared with the completions, so it can outlive the reactor. The pointer may be used only under
  // the mutex while `finished` is false, because OnDone can delete the reactor once the call is
  // finished.
  struct State {
    explicit State(UnaryReactor* reactor) : reactor(reactor) {}
    std::mutex mutex;
    UnaryReactor* reactor;
    bool finished = false;
  };

  static void deliver(const std::shared_ptr<State>& state, Outcome outcome) {
    std::lock_guard lock(state->mutex);
    if (state->finished) return;
    // Set before anything is encoded: the first outcome takes the call even if it turns out to be
    // a null reply or one that fails to encode, and those end the call with an error status.
    state->finished = true;
    UnaryReactor& call = *state->reactor;
    if (auto* status = std::get_if<grpc::Status>(&outcome)) {
      call.Finish(std::move(*status));
      return;
    }
    auto& reply = std::get<std::unique_ptr<pb::Message>>(outcome);
    if (!reply) {
      call.Finish(internal_error());
      return;
    }
    auto encoded = encode_message(*reply, call.service_.limits.encode);
    if (auto* status = std::get_if<grpc::Status>(&encoded)) {
      call.Finish(std::move(*status));
      return;
    }
    // gRPC reads the buffer after this function returns, so it must live in the reactor and not on
    // the stack.
    call.reply_ = std::move(std::get<grpc::ByteBuffer>(encoded));
    call.StartWriteAndFinish(&call.reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void invoke() {
    Completion done([state = state_](Outcome outcome) { deliver(state, std::move(outcome)); });
    UnaryCall call{std::move(request_), copy_metadata(*context_), client_gone_};
    try {
      // The handler gets a copy of `done`, and the local one serves the catch. If the handler
      // throws after replying, the failure outcome is ignored; if it returns without replying or
      // keeping a copy, the call ends as `done` goes away.
      method_.handle(std::move(call), done);
    } catch (...) {
      done(handler_failure(std::current_exception(), context_->method(), kLogTarget));
    }
  }

  grpc::GenericCallbackServerContext* context_;
  std::shared_ptr<const RouteTable> routes_;  // keeps service_ and method_ alive
  const ServiceRoutes& service_;
  const UnaryMethod& method_;
  std::shared_ptr<State> state_;
  ClientGone client_gone_;
  grpc::ByteBuffer incoming_;
  grpc::ByteBuffer reply_;
  std::unique_ptr<pb::Message> request_;
};

// A stream whose requests are answered one by one, in order, each as it arrives.
class StreamReactor final : public grpc::ServerGenericBidiReactor {
 public:
  StreamReactor(grpc::GenericCallbackServerContext* context,
                std::shared_ptr<const RouteTable> routes, const ServiceRoutes& service,
                const StreamMethod& method)
      : context_(context), routes_(std::move(routes)), service_(service), method_(method) {
    StartRead(&incoming_);
  }

  void OnReadDone(bool ok) override {
    // A failed read counts as the end of the requests. Unlike a unary call, a stream without a
    // single message still finishes with OK.
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    auto decoded =
        decode_message(incoming_, *method_.request_prototype, service_.limits.decode_limit());
    incoming_.Clear();
    if (auto* status = std::get_if<grpc::Status>(&decoded)) {
      Finish(std::move(*status));
      return;
    }
    Outcome answer = answer_one(*std::get<std::unique_ptr<pb::Message>>(decoded));
    if (auto* status = std::get_if<grpc::Status>(&answer)) {
      Finish(std::move(*status));
      return;
    }
    auto& reply = std::get<std::unique_ptr<pb::Message>>(answer);
    if (!reply) {
      Finish(internal_error());
      return;
    }
    auto encoded = encode_message(*reply, service_.limits.encode);
    if (auto* status = std::get_if<grpc::Status>(&encoded)) {
      Finish(std::move(*status));
      return;
    }
    outgoing_ = std::move(std::get<grpc::ByteBuffer>(encoded));
    // The next read starts in OnWriteDone, which keeps replies in order, leaves outgoing_
    // untouched while gRPC sends it, and stops a slow reader from piling up replies.
    StartWrite(&outgoing_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"));
      return;
    }
    StartRead(&incoming_);
  }

  void OnDone() override { delete this; }

 private:
  // Turns an exception into a status, so that it does not escape into gRPC's callback and the
  // stream still gets finished.
  Outcome answer_one(const pb::Message& request) {
    try {
      return method_.answer(request);
    } catch (...) {
      return handler_failure(std::current_exception(), context_->method(), kLogTarget);
    }
  }

  grpc::GenericCallbackServerContext* context_;
  std::shared_ptr<const RouteTable> routes_;  // keeps service_ and method_ alive
  const ServiceRoutes& service_;
  const StreamMethod& method_;
  grpc::ByteBuffer incoming_;
  grpc::ByteBuffer outgoing_;
};

}  // namespace

Router::Router(std::shared_ptr<const RouteTable> routes) : routes_(std::move(routes)) {}

// The match holds plain pointers into the table, so the unary and stream reactors also receive a
// share of routes_ to keep them valid for the whole call.
grpc::ServerGenericBidiReactor* Router::CreateReactor(grpc::GenericCallbackServerContext* context) {
  const auto match = routes_->find(context->method());
  if (!match) return new UnimplementedReactor();
  if (const auto* unary = std::get_if<UnaryMethod>(&match->method->kind)) {
    return new UnaryReactor(context, routes_, *match->service, *unary);
  }
  return new StreamReactor(context, routes_, *match->service,
                           std::get<StreamMethod>(match->method->kind));
}

}  // namespace orvane::cortex::server
