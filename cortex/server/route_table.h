#pragma once

// The route table of the gRPC server: service -> message limits -> method -> request
// type and handler. Every call arrives at one generic router that looks its path up
// here; services that have no methods mounted yet answer every path as unimplemented.

#include "server/client_gone.h"

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace orvane::cortex::server {

// Request messages of a service without a decode limit of its own may be this long.
inline constexpr std::size_t kDefaultDecodeLimit = 4194304;

struct MessageLimits {
  std::optional<std::size_t> decode;  // unset: kDefaultDecodeLimit
  std::optional<std::size_t> encode;  // unset: no limit

  std::size_t decode_limit() const { return decode.value_or(kDefaultDecodeLimit); }
};

// Request metadata (the call's headers), as the client sent them.
using Metadata = std::multimap<std::string, std::string>;

// What a handler hands back: the reply message, or a status without a message.
using Outcome = std::variant<std::unique_ptr<google::protobuf::Message>, grpc::Status>;

// The one-shot reply channel of a call. It may be copied, moved to other threads and
// called from any of them; the first outcome counts and later ones are ignored. When
// the last copy goes away without an outcome, the call ends with status 13, so a
// handler that loses its reply cannot leave the client waiting forever.
class Completion {
 public:
  explicit Completion(std::function<void(Outcome)> deliver);

  void operator()(Outcome outcome) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct UnaryCall {
  std::unique_ptr<google::protobuf::Message> request;  // of the method's request type
  Metadata metadata;
  ClientGone client_gone;  // signalled by the router when the client goes away
};

// One request message, one reply. The handler may reply before it returns or later,
// from another thread, through the completion.
struct UnaryMethod {
  const google::protobuf::Message* request_prototype;
  std::function<void(UnaryCall, Completion)> handle;
  // The request carries a secret: its received bytes are wiped once it is decoded.
  bool secret_request = false;
};

// A stream of requests, each answered at once with one reply message; a status ends
// the stream. (Server reflection is the one method of this kind.)
struct StreamMethod {
  const google::protobuf::Message* request_prototype;
  std::function<Outcome(const google::protobuf::Message& request)> answer;
};

struct MethodRoute {
  std::string name;  // "Ping"
  std::variant<UnaryMethod, StreamMethod> kind;
};

struct ServiceRoutes {
  std::string name;  // full service name, "common.HealthService"
  MessageLimits limits;
  std::vector<MethodRoute> methods;
};

class RouteTable {
 public:
  struct Match {
    const ServiceRoutes* service;
    const MethodRoute* method;
  };

  // Adds a service after those mounted before; a service mounted again replaces the
  // earlier entry in place, so its position in the table stays.
  void mount(ServiceRoutes service);

  // The method whose path ("/" + service + "/" + method) equals `path` byte for byte,
  // after any query ("?...") is taken off.
  std::optional<Match> find(std::string_view path) const;

  // The largest decode limit of any mounted service.
  std::size_t largest_decode_limit() const;

  std::vector<std::string> service_names() const;

 private:
  void index();

  std::vector<std::unique_ptr<ServiceRoutes>> services_;
  std::unordered_map<std::string, Match> by_path_;
};

}  // namespace orvane::cortex::server
