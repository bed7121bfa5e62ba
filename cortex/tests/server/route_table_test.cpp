// The route table as later services extend it, and the server-wide receive limit it sets.
#include "server/listener.h"
#include "server/route_table.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using namespace orvane::cortex::server;

// The lookups need only the name, so the handler does nothing and is not called.
MethodRoute method(std::string name) {
  return {std::move(name), UnaryMethod{nullptr, [](UnaryCall, Completion) {}}};
}

TEST(RouteTable, MountingAServiceAgainReplacesItInPlace) {
  RouteTable routes;
  routes.mount({"a.One", {}, {method("X")}});
  routes.mount({"b.Two", {std::size_t{10}, std::nullopt}, {}});
  routes.mount({"c.Three", {}, {}});
  EXPECT_FALSE(routes.find("/b.Two/Y"));

  // The second mount keeps the service's middle place but brings a new limit, 20 for 10, and the
  // method Y that was missing before.
  routes.mount({"b.Two", {std::size_t{20}, std::nullopt}, {method("Y")}});
  EXPECT_EQ(routes.service_names(), (std::vector<std::string>{"a.One", "b.Two", "c.Three"}));
  // The query is cut off before matching, whereas the trailing slash tried below is not.
  const auto found = routes.find("/b.Two/Y?q=1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->service->name, "b.Two");
  EXPECT_EQ(found->service->limits.decode_limit(), 20u);
  EXPECT_EQ(found->method->name, "Y");
  EXPECT_TRUE(routes.find("/a.One/X"));
  EXPECT_FALSE(routes.find(""));
  EXPECT_FALSE(routes.find("/a.One/X/"));
}

TEST(RouteTable, ServerWideReceiveLimitIsTheLargestServiceLimitPlusAMarginCappedAtIntMax) {
  EXPECT_EQ(server_receive_limit(67108864), 67108864 + static_cast<int>(kReceiveMargin));
  // Here the sum is exactly INT_MAX. The next value, 2^40, does not fit an int and must be capped,
  // not narrowed.
  EXPECT_EQ(server_receive_limit(std::size_t{INT_MAX} - kReceiveMargin), INT_MAX);
  EXPECT_EQ(server_receive_limit(std::size_t{1} << 40), INT_MAX);
}

}  // namespace
