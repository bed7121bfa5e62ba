#pragma once

// The one generic service of the gRPC server: every call arrives here as raw bytes and
// is matched against the route table by its exact path. A path the table does not know
// gets status 12 with no message; a known method reads its request under the service's
// decode limit, hands it to the handler and encodes the reply under the encode limit.

#include "server/route_table.h"

#include <grpcpp/generic/async_generic_service.h>

#include <memory>

namespace orvane::cortex::server {

class Router final : public grpc::CallbackGenericService {
 public:
  explicit Router(std::shared_ptr<const RouteTable> routes);

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override;

 private:
  std::shared_ptr<const RouteTable> routes_;
};

}  // namespace orvane::cortex::server
