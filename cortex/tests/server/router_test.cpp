// The call layer in-process: a test service behind the real router and server settings,
// reached over loopback with raw message bytes.
#include "server/listener.h"
#include "server/unary.h"
#include "tests/support/in_process_server.h"
#include "tests/support/no_room_call.h"

#include "semantic.pb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using namespace orvane::cortex::server;
using orvane::testing::expect_status;
using orvane::testing::from_hex;
using orvane::testing::InProcessServer;
using orvane::testing::RawReply;
using Request = semantic::PingRequest;
using Response = semantic::PingResponse;

// Set by a handler's detached thread and polled by the test's thread, hence atomic.
std::atomic<bool> g_hold_saw_cancel{false};
std::atomic<int> g_handovers_undone{0};

// For a request that holds just an id, the encoded reply is the request's bytes plus six for
// "pong", which the limit test below counts on.
Response echo_of(const Request& request) {
  Response response;
  response.set_request_id(request.request_id());
  response.set_message("pong");
  return response;
}

std::shared_ptr<const RouteTable> probe_routes() {
  // The limits are 16 bytes for decoding and 12 for encoding. As the echo adds six bytes, a
  // request of 7 to 16 bytes is accepted but its reply is too long.
  ServiceRoutes probe{"test.Probe", {MessageLimits{16, 12}}, {}};
  probe.methods.push_back(unary<Request, Response>(
      "Echo",
      [](Call<Request> call, Reply<Response> reply) { reply.send(echo_of(call.request)); }));
  // Answers after the handler has returned. The request and the reply are copied into the thread,
  // since the handler's own parameters are gone by then.
  probe.methods.push_back(
      unary<Request, Response>("Later", [](Call<Request> call, Reply<Response> reply) {
        std::thread([request = call.request, reply] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          reply.send(echo_of(request));
        }).detach();
      }));
  probe.methods.push_back(unary<Request, Response>(
      "Throw", [](Call<Request>, Reply<Response>) { throw std::runtime_error("boom"); }));
  // Returns without sending or keeping its reply, which leaves the answer to the call layer.
  probe.methods.push_back(unary<Request, Response>("Drop", [](Call<Request>, Reply<Response>) {}));
  // Waits for the client to leave, though for ten seconds at most, so that the thread ends even if
  // no signal comes. The outcome is stored before the reply is sent.
  probe.methods.push_back(
      unary<Request, Response>("Hold", [](Call<Request> call, Reply<Response> reply) {
        std::thread([gone = call.client_gone, reply] {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!gone.signalled() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          g_hold_saw_cancel = gone.signalled();
          reply.send(Response());
        }).detach();
      }));
  // Hands something over that only its reply would deliver: undone when the signal comes.
  probe.methods.push_back(
      unary<Request, Response>("Handover", [](Call<Request> call, Reply<Response> reply) {
        // Registered before the reply goes out, so a signal caused by that very reply finds the
        // callback in place.
        call.client_gone.on_signal([] { ++g_handovers_undone; });
        reply.send(echo_of(call.request));
      }));
  auto routes = std::make_shared<RouteTable>();
  routes->mount(std::move(probe));
  return routes;
}

// One server serves the whole suite, and the two globals above are not reset between tests. Hold
// and Handover, which write them, are therefore each called by a single test.
class RouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new InProcessServer(probe_routes()); }
  static void TearDownTestSuite() { delete server_; }

  // The default deadline turns a reply that never comes into a failed status, not a test that
  // hangs.
  static RawReply call(const std::string& path, const std::vector<std::string>& requests,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return server_->call(path, requests, deadline);
  }

  static inline InProcessServer* server_ = nullptr;
};

TEST_F(RouterTest, UnaryCallDecodesTheFirstMessageAndEncodesTheReply) {
  // 0A marks field 1 as length-delimited, 01 is its length and 61 the letter a. The reply repeats
  // these and adds field 2: 12, the length 04 and the four letters of "pong".
  const RawReply reply = call("/test.Probe/Echo", {from_hex("0A 01 61")});
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  ASSERT_EQ(reply.messages.size(), 1u);
  EXPECT_EQ(reply.messages[0], from_hex("0A 01 61 12 04 70 6F 6E 67"));
}

TEST_F(RouterTest, FurtherRequestMessagesAreCheckedAndDropped) {
  const RawReply two = call("/test.Probe/Echo", {from_hex("0A 01 61"), from_hex("0A 01 62")});
  ASSERT_EQ(two.messages.size(), 1u);
  EXPECT_EQ(two.messages[0].substr(0, 3), from_hex("0A 01 61"));

  // FF is not valid UTF-8. The second message would be dropped anyway, but it is still decoded and
  // its failure decides the call.
  expect_status(call("/test.Probe/Echo", {from_hex("0A 01 61"), from_hex("0A 01 FF")}),
                grpc::StatusCode::INTERNAL,
                "failed to decode Protobuf message: PingRequest.request_id: "
                "invalid string value: data is not UTF-8 encoded");
}

// Sending no message differs from sending an empty one, which other tests do with {""} and which
// decodes to a request with default values.
TEST_F(RouterTest, NoRequestMessageIsInternal) {
  expect_status(call("/test.Probe/Echo", {}), grpc::StatusCode::INTERNAL,
                "Missing request message.");
}

TEST_F(RouterTest, PathsMatchExactlyAfterTheQueryIsTakenOff) {
  // Another letter case, a trailing slash, an unknown method or service and a bare slash all get
  // the same status with an empty text.
  for (const char* path : {"/test.Probe/echo", "/test.probe/Echo", "/test.Probe/Echo/",
                           "/test.Probe/", "/test.Probe/Missing", "/other.Service/Echo", "/"}) {
    SCOPED_TRACE(path);
    const RawReply reply = call(path, {""});
    expect_status(reply, grpc::StatusCode::UNIMPLEMENTED, "");
  }
  const RawReply with_query = call("/test.Probe/Echo?x=1", {from_hex("0A 01 61")});
  EXPECT_TRUE(with_query.status.ok()) << with_query.status.error_message();
  EXPECT_EQ(with_query.messages.size(), 1u);
}

TEST_F(RouterTest, DecodeAndEncodeLimitsOfTheService) {
  // 16 bytes: key, length, 14 bytes of id.
  const std::string at_limit = "\x0A\x0E" + std::string(14, 'a');
  // Exactly 16 bytes pass the decode limit, and the reply comes to 16 + 6 = 22. Later sends it
  // from its own thread, so the encode failure must reach the client even after the handler has
  // returned.
  const RawReply accepted = call("/test.Probe/Later", {at_limit});
  // The reply echoes the id and is longer than the encode limit of 12.
  expect_status(accepted, grpc::StatusCode::OUT_OF_RANGE,
                "Error, encoded message length too large: found 22 bytes, the limit is: 12 bytes");

  // Two bytes of key and length plus 15 letters make 17, one over the limit.
  expect_status(call("/test.Probe/Echo", {"\x0A\x0F" + std::string(15, 'a')}),
                grpc::StatusCode::OUT_OF_RANGE,
                "Error, decoded message length too large: found 17 bytes, the limit is: 16 bytes");

  const RawReply small = call("/test.Probe/Echo", {from_hex("0A 01 61")});
  EXPECT_TRUE(small.status.ok());
}

TEST_F(RouterTest, AnswersFromAnotherThreadArrive) {
  const RawReply reply = call("/test.Probe/Later", {from_hex("0A 01 7A")});
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  ASSERT_EQ(reply.messages.size(), 1u);
  EXPECT_EQ(reply.messages[0], from_hex("0A 01 7A 12 04 70 6F 6E 67"));
}

TEST_F(RouterTest, HandlerFailuresBecomeInternalAndTheServerKeepsServing) {
  // The exception's text "boom" stays out of the reply, and a dropped reply gets the same answer
  // at once, where silence would leave the client waiting for its deadline.
  expect_status(call("/test.Probe/Throw", {""}), grpc::StatusCode::INTERNAL, "internal error");
  expect_status(call("/test.Probe/Drop", {""}), grpc::StatusCode::INTERNAL, "internal error");
  EXPECT_TRUE(call("/test.Probe/Echo", {""}).status.ok());
}

TEST_F(RouterTest, AnAbandonedCallTellsItsHandler) {
  // 200 ms is far shorter than the ten seconds the handler may wait, so the client is the one to
  // give up.
  const RawReply reply = call("/test.Probe/Hold", {""}, std::chrono::milliseconds(200));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The client's return says nothing about the handler's thread, which polls on its own, so the
  // flag is awaited for a limited time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!g_hold_saw_cancel && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(g_hold_saw_cancel);
  EXPECT_TRUE(call("/test.Probe/Echo", {""}).status.ok());
}

// A reply that went out leaves the handler's handover alone; one that could not go out (the
// client granted it no room and left) signals the call's ClientGone after the handler answered.
TEST_F(RouterTest, AReplyThatNeverReachedItsClientSignalsAfterTheAnswer) {
  EXPECT_TRUE(call("/test.Probe/Handover", {""}).status.ok());
  // Still zero after a delivered reply: the normal end of a call does not count as the client
  // leaving.
  EXPECT_EQ(g_handovers_undone, 0);
  const orvane::cortex::testing::NoRoomOutcome left =
      orvane::cortex::testing::call_granting_no_room(server_->port(), "/test.Probe/Handover", "",
                                                     std::chrono::seconds(2));
  ASSERT_TRUE(left.connected);
  // These two checks together establish the case: the reply had begun, yet its message did not get
  // through.
  EXPECT_TRUE(left.reply_began) << "the handler answered";
  EXPECT_FALSE(left.message_arrived);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_handovers_undone == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Exactly one, so neither the delivered call nor a repeated signal has added to the count.
  EXPECT_EQ(g_handovers_undone, 1);
  EXPECT_TRUE(call("/test.Probe/Echo", {""}).status.ok());
}

TEST_F(RouterTest, BeyondTheServerWideLimitGrpcAnswersItself) {
  // The largest service limit here is the 4 MiB default; gRPC delivers up to 1 MiB more.
  const std::size_t over = kDefaultDecodeLimit + kReceiveMargin + 1;
  // A message merely over the service's 16 bytes would get OUT_OF_RANGE from the call layer. One
  // byte past the server-wide limit, gRPC rejects it first, hence the different status.
  const RawReply reply = call("/test.Probe/Echo", {std::string(over, '\0')});
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

}  // namespace
