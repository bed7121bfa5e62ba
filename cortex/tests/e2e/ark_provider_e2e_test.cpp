// The built-in Ark profile with its base URL pointed at a scripted server through a user
// profile of the same provider_id: the real orvane_cortex answers DescribeImage through the
// Responses driver with a registered credential, and refuses combined analysis in the header.

#include "ai_runtime.grpc.pb.h"
#include "image_analysis.grpc.pb.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "tests/support/fake_http/fake_http_server.h"
#include "tests/support/service_process.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <string>

namespace orvane::cortex {
namespace {

using namespace std::chrono_literals;
namespace ai = orvane::ai;
using Json = nlohmann::json;

constexpr const char* kSecret = "ark-e2e-91c4d07f22ab";

// Only base_url changes, so the model and token limit checked later come from the built-in profile
// itself. A file that cannot be read makes parse throw and fails the test.
Json builtin_ark_profile_at(const std::string& base_url) {
  std::ifstream file(ORVANE_ARK_BUILTIN_PROFILE, std::ios::binary);
  Json profile = Json::parse(file);
  profile["base_url"] = base_url + "/api/v3";
  return profile;
}

// The reasoning item stands before the message, so the driver has to find the answer by looking
// past the first output item. The answer is itself JSON, carried as a string that dump escapes.
std::string responses_reply(const std::string& answer) {
  return Json{
      {"id", "resp-e2e"},
      {"output",
       Json::array({{{"type", "reasoning"}, {"summary", Json::array()}},
                    {{"type", "message"},
                     {"role", "assistant"},
                     {"content", Json::array({{{"type", "output_text"}, {"text", answer}}})}}})},
      {"usage", {{"input_tokens", 90}, {"output_tokens", 10}, {"total_tokens", 100}}}}
      .dump();
}

std::unique_ptr<grpc::ClientContext> context_for(std::chrono::seconds timeout) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + timeout);
  return context;
}

TEST(ArkProviderE2e, TheBuiltInProfileRedirectedToLoopbackServesDescribeImage) {
  testing::FakeHttpServer upstream;
  // One reply is enough, since only DescribeImage should reach this server. The spaces around the
  // description are there to be trimmed.
  upstream.script(testing::FakeReply::json(
      200, responses_reply(R"({"description": " A heron at dusk ", "tags": ["bird"]})")));
  orvane::testing::TempDir profiles;
  // The temporary stream closes at the end of this statement, so the profile is fully written
  // before the service starts and reads the directory.
  std::ofstream(profiles.path() / "volcengine_ark.json", std::ios::binary)
      << builtin_ark_profile_at(upstream.base_url()).dump(2);

  // Declared after the upstream and the directory, and so destroyed before them.
  testing::ServiceProcess service({.binary = ORVANE_CORTEX_BINARY,
                                   .args = {"--provider-config-dir", profiles.path().string()},
                                   .env = {}});
  auto runtime = ai::AiRuntimeService::NewStub(service.channel());
  auto analysis = ai::ImageAnalysisService::NewStub(service.channel());

  ai::RegisterCredentialRequest registration;
  registration.set_provider_id("volcengine_ark");
  registration.set_secret(kSecret);
  ai::RegisterCredentialResponse registered;
  auto register_context = context_for(10s);
  ASSERT_TRUE(runtime->RegisterCredential(register_context.get(), registration, &registered).ok());
  ASSERT_FALSE(registered.credential_handle().empty());
  // Only the 8-byte PNG signature is real; the rest is not image data, so the test relies on
  // nothing decoding the pixels.
  const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + "loopback pixels";

  ai::DescribeImageRequest request;
  request.mutable_header()->set_request_id("e2e-ark-describe");
  // The request carries only the handle; the Authorization check below shows that the service
  // turned it back into the secret.
  request.mutable_header()->set_credential_ref(registered.credential_handle());
  request.set_image_bytes(image);
  request.set_image_format_hint("image/png");
  request.set_provider_id("volcengine_ark");
  ai::DescribeImageResponse response;
  auto describe_context = context_for(30s);
  const grpc::Status status = analysis->DescribeImage(describe_context.get(), request, &response);
  // Two levels are checked: the gRPC status says the call was carried out, the header's status
  // says how the analysis went.
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.header().status(), ai::AI_STATUS_OK) << response.header().error_message();
  EXPECT_EQ(response.header().provider(), "volcengine_ark");
  // The request names no model, so this one comes from the profile, and the same id must appear in
  // the body sent upstream.
  EXPECT_EQ(response.header().model_id(), "doubao-seed-2-0-lite-260428");
  EXPECT_EQ(response.result().caption(), "A heron at dusk");

  const auto sent = upstream.requests();
  // Exactly one request means that the reply was accepted without a retry or a repair. It is
  // asserted because sent[0] is read next.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The /api/v3 part comes from the rewritten base_url, and the driver adds /responses.
  EXPECT_EQ(sent[0].target, "/api/v3/responses");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + std::string(kSecret));
  const Json body = Json::parse(sent[0].body);
  EXPECT_EQ(body.at("model"), "doubao-seed-2-0-lite-260428");
  EXPECT_EQ(body.at("max_output_tokens"), 1200);
  // The image is the first content part of the second input item; at() throws if the shape
  // differs, which fails the test.
  EXPECT_EQ(body.at("input").at(1).at("content").at(0).at("type"), "input_image");
  EXPECT_EQ(body.at("text").at("format").at("name"), "orvane_image_understanding");

  ai::AnalyzeImageRequest analyze;
  analyze.mutable_header()->set_request_id("e2e-ark-analyze");
  // The same handle has just worked for DescribeImage, so the refusal below cannot come from a bad
  // credential.
  analyze.mutable_header()->set_credential_ref(registered.credential_handle());
  analyze.set_image_bytes(image);
  analyze.set_provider_id("volcengine_ark");
  analyze.set_include_understanding(true);
  ai::AnalyzeImageResponse analyzed;
  auto analyze_context = context_for(30s);
  // The refusal still travels as an OK call, with the error in the header.
  ASSERT_TRUE(analysis->AnalyzeImage(analyze_context.get(), analyze, &analyzed).ok());
  EXPECT_EQ(analyzed.header().status(), ai::AI_STATUS_PROVIDER_ERROR);
  EXPECT_EQ(analyzed.header().error_message(),
            "combined image analysis is not supported by this provider driver");
  // The count is unchanged, so the service refused without contacting the provider.
  EXPECT_EQ(upstream.requests().size(), 1u);

  // Searched last, so that the output of both the successful and the refused call is covered.
  EXPECT_EQ(service.output().find(kSecret), std::string::npos);
  EXPECT_EQ(service.errors().find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace orvane::cortex
