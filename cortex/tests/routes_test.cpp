// The service's own route table in-process: health replies and their log events, the
// services that are not mounted yet, and reflection over the embedded descriptor set.
#include "tests/support/in_process_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_router.h"

#include "grpc/reflection/v1alpha/reflection.pb.h"

#include <google/protobuf/descriptor.pb.h>

#include <gtest/gtest.h>

namespace {

using namespace orvane::cortex::server;
using orvane::testing::from_hex;
using orvane::testing::InProcessServer;
using orvane::testing::RawReply;
using orvane::testing::to_hex;
namespace reflection = grpc::reflection::v1alpha;

// The router's limit is the maximum over its services, so raising one service's limit shows only
// once it passes the others.
TEST(ServiceRoutes, LargestDecodeLimitFollowsTheLargestServiceLimit) {
  orvane::cortex::config::ServiceConfig config;
  // Segmentation's 64 MiB is the largest with the default semantic limit of 16 MiB.
  EXPECT_EQ(orvane::cortex::testing::build_test_router(config)->largest_decode_limit(), 67108864u);
  // 100000000 is above 64 * 1024 * 1024 = 67108864, so the semantic limit now decides the result.
  config.max_message_bytes = 100000000;
  EXPECT_EQ(orvane::cortex::testing::build_test_router(config)->largest_decode_limit(), 100000000u);
}

// One server is started for the whole suite and shared by its tests, so none of them may leave it
// in a changed state.
class ServiceRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new InProcessServer(orvane::cortex::testing::build_test_router({}));
  }
  static void TearDownTestSuite() { delete server_; }

  // Takes and returns messages as raw bytes, which lets a test send input that no generated
  // message class would produce. All the requests go into one call.
  static RawReply call(const std::string& path, const std::vector<std::string>& requests) {
    return server_->call(path, requests);
  }

  // Sends all requests on one stream and parses every reply. It expects the call to end with an OK
  // status but does not check how many replies came, so callers assert the size before indexing.
  static std::vector<reflection::ServerReflectionResponse> reflect(
      const std::vector<reflection::ServerReflectionRequest>& requests) {
    std::vector<std::string> encoded;
    for (const auto& request : requests) encoded.push_back(request.SerializeAsString());
    const RawReply reply =
        call("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", encoded);
    EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
    std::vector<reflection::ServerReflectionResponse> responses(reply.messages.size());
    for (std::size_t i = 0; i < reply.messages.size(); ++i) {
      EXPECT_TRUE(responses[i].ParseFromString(reply.messages[i]));
    }
    return responses;
  }

  // Null until SetUpTestSuite has run; being inline, it needs no definition outside the class.
  static inline InProcessServer* server_ = nullptr;
};

TEST_F(ServiceRoutesTest, HealthRepliesAndTheirLogEvents) {
  // Created before the first call, as a capture sees only events logged during its lifetime.
  orvane::cortex::logging::LogCapture capture;

  const RawReply ping = call("/common.HealthService/Ping", {""});
  ASSERT_TRUE(ping.status.ok());
  ASSERT_EQ(ping.messages.size(), 1u);
  EXPECT_EQ(to_hex(ping.messages[0]), "0A 02 4F 4B");

  const RawReply version = call("/common.HealthService/GetVersion", {""});
  ASSERT_EQ(version.messages.size(), 1u);
  // The literal is split on purpose: a hex escape takes in all hex digits that follow it, so
  // "\x05" directly followed by "0" would be read as one escape.
  EXPECT_EQ(version.messages[0],
            "\x0A\x05"
            "0.1.0");

  // Unknown fields of any wire type are skipped.
  const RawReply with_fields =
      call("/common.HealthService/Ping", {from_hex("08 01 12 00 1B 1C 25 00 00 00 00")});
  // The extra fields change nothing in the reply, compared with the plain Ping above.
  EXPECT_EQ(with_fields.messages, ping.messages);

  std::vector<std::string> events;
  for (const auto& event : capture.events_for("orvane_cortex::server::health")) {
    EXPECT_EQ(event.level, spdlog::level::info);
    events.push_back(event.message);
  }
  // Checks order and number as well: one event per call, the third from the Ping with unknown
  // fields, which are not mentioned in it.
  EXPECT_EQ(events,
            (std::vector<std::string>{"received Ping request", "received GetVersion request",
                                      "received Ping request"}));
}

// Paths have to match exactly. A method name in the wrong case or a trailing slash is refused just
// like a service that is not there, and reflection is served as v1alpha but not as v1.
TEST_F(ServiceRoutesTest, ServicesWithoutHandlersAnswerUnimplemented) {
  for (const char* path :
       {"/semantic.SemanticService/ping", "/semantic.SemanticService/Ping/",
        "/semantic.ModelManagerService/listModelProfiles",
        "/orvane.ai.AiRuntimeService/listCapabilities", "/orvane.ai.AiRuntimeService/CancelTask/",
        "/orvane.ai.ImageAnalysisService/listModels",
        "/orvane.ai.ImageAnalysisService/DescribeImage/",
        "/orvane.ai.SegmentationService/getSegmentationStatus",
        "/orvane.ai.SegmentationService/RunSegmentationTask/", "/grpc.health.v1.Health/Check",
        "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"}) {
    // Names the path in any failure below, as the loop runs the same checks for each one.
    SCOPED_TRACE(path);
    const RawReply reply = call(path, {""});
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(reply.status.error_message(), "");
  }
}

TEST_F(ServiceRoutesTest, ReflectionListsTheSevenServices) {
  reflection::ServerReflectionRequest request;
  request.set_host("h");
  request.set_list_services("");
  const auto responses = reflect({request});
  ASSERT_EQ(responses.size(), 1u);
  // Each reply carries back the host and the request it answers, so a client can match them on a
  // shared stream.
  EXPECT_EQ(responses[0].valid_host(), "h");
  EXPECT_EQ(responses[0].original_request().list_services(), "");
  std::vector<std::string> names;
  for (const auto& service : responses[0].list_services_response().service()) {
    names.push_back(service.name());
  }
  // Compared as a sequence, so the order of the list is fixed too, with the reflection service
  // itself first.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "grpc.reflection.v1alpha.ServerReflection", "common.HealthService",
                       "semantic.SemanticService", "semantic.ModelManagerService",
                       "orvane.ai.AiRuntimeService", "orvane.ai.ImageAnalysisService",
                       "orvane.ai.SegmentationService"}));
}

// Replies come in the order of the requests, and a lookup that fails does not end the stream: the
// fourth asks for an unknown symbol and the fifth is still answered.
TEST_F(ServiceRoutesTest, ReflectionAnswersFileAndSymbolQueriesOnOneStream) {
  std::vector<reflection::ServerReflectionRequest> requests(5);
  requests[0].set_file_by_filename("semantic.proto");
  requests[1].set_file_containing_symbol("orvane.ai.AiRuntimeService.CancelTask");
  requests[2].set_file_containing_symbol("common.PingResponse");
  requests[3].set_file_containing_symbol("no.Such");
  requests[4].set_file_by_filename("grpc/reflection/v1alpha/reflection.proto");
  const auto responses = reflect(requests);
  ASSERT_EQ(responses.size(), 5u);

  // Each entry is a serialized FileDescriptorProto of its own. A reply that holds an error instead
  // gives an empty list, which the size checks below would catch.
  auto files_of = [](const reflection::ServerReflectionResponse& response) {
    std::vector<google::protobuf::FileDescriptorProto> files;
    for (const auto& bytes : response.file_descriptor_response().file_descriptor_proto()) {
      files.emplace_back();
      EXPECT_TRUE(files.back().ParseFromString(bytes));
    }
    return files;
  };
  const auto semantic = files_of(responses[0]);
  // The file asked for comes first, and a second one is sent along with it.
  ASSERT_EQ(semantic.size(), 2u);
  EXPECT_EQ(semantic[0].name(), "semantic.proto");
  EXPECT_EQ(semantic[1].name(), "ai_common.proto");
  // The comments of the protocol files travel with them.
  bool found_comment = false;
  // Descriptor sets contain comments only when protoc is told to include source info, so this
  // fails if the embedded set is built without it.
  for (const auto& location : semantic[0].source_code_info().location()) {
    if (location.leading_comments().find("Liveness call of the semantic service") !=
        std::string::npos) {
      found_comment = true;
    }
  }
  EXPECT_TRUE(found_comment);

  // A method's full name leads to the file that declares its service, just as the message name in
  // the next request leads to common.proto.
  const auto runtime = files_of(responses[1]);
  ASSERT_EQ(runtime.size(), 2u);
  EXPECT_EQ(runtime[0].name(), "ai_runtime.proto");

  const auto common = files_of(responses[2]);
  ASSERT_EQ(common.size(), 1u);
  EXPECT_EQ(common[0].name(), "common.proto");

  // The failure is carried inside an ordinary reply message, which is why the OK status expected
  // by reflect() still holds.
  EXPECT_EQ(responses[3].error_response().error_code(),
            static_cast<int>(grpc::StatusCode::NOT_FOUND));
  EXPECT_EQ(responses[3].error_response().error_message(), "symbol not found");

  // The reflection protocol can be looked up like any other file.
  const auto own = files_of(responses[4]);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].service(0).name(), "ServerReflection");
}

TEST_F(ServiceRoutesTest, MalformedReflectionRequestEndsTheStream) {
  // Goes through call(), because reflect() takes well-formed messages and expects an OK status.
  // Unlike an unknown symbol, a request that cannot be decoded ends the whole call with an error;
  // the byte FF never occurs in UTF-8.
  const RawReply reply = call("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                              {from_hex("1A 01 FF")});
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(reply.status.error_message(),
            "failed to decode Protobuf message: ServerReflectionRequest.message_request: "
            "invalid string value: data is not UTF-8 encoded");
}

}  // namespace
