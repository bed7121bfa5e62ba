// A user profile of the chat-compatible driver pointing at a scripted server on loopback: the
// real orvane_cortex loads it, resolves a registered credential and answers DescribeImage from
// the server's reply, and the secret reaches the server only, never the program's output.

#include "tests/e2e/chat_upstream.h"
#include "tests/e2e/provider_service.h"
#include "tests/support/fake_http/fake_http_server.h"

#include <string>
#include <thread>

namespace orvane::cortex {
namespace {

using namespace std::chrono_literals;
namespace ai = orvane::ai;
using Json = nlohmann::json;

constexpr const char* kSecret = "sk-e2e-0123456789abcdef";

using testing::chat_profile;
using testing::chat_reply;
using testing::context_for;

TEST(ChatProviderE2e, AUserProfileServesDescribeImageWithARegisteredCredential) {
  testing::FakeHttpServer upstream;
  upstream.script(testing::FakeReply::json(
      200, chat_reply(R"({"description": " A cat on a mat ", "tags": ["cat"]})")));
  testing::ProviderService service(chat_profile(upstream.base_url()));
  const std::string credential = service.register_credential(kSecret);
  ASSERT_FALSE(credential.empty());

  ai::DescribeImageRequest request;
  request.mutable_header()->set_request_id("e2e-chat-describe");
  request.mutable_header()->set_credential_ref(credential);
  request.set_image_bytes(std::string("\x89PNG\r\n\x1a\n", 8) + "loopback pixels");
  request.set_image_format_hint("image/png");
  request.set_provider_id("e2e_chat");
  ai::DescribeImageResponse response;
  auto describe_context = context_for(30s);
  const grpc::Status status =
      service.analysis->DescribeImage(describe_context.get(), request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.header().status(), ai::AI_STATUS_OK) << response.header().error_message();
  EXPECT_EQ(response.header().provider(), "e2e_chat");
  EXPECT_EQ(response.header().model_id(), "vision-e2e");
  EXPECT_EQ(response.result().caption(), "A cat on a mat");

  const auto sent = upstream.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v1/chat/completions");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + std::string(kSecret));
  EXPECT_EQ(Json::parse(sent[0].body).at("model"), "vision-e2e");

  service.expect_never_shown(kSecret);
}

TEST(ChatProviderE2e, AKeyTheProviderEchoesReachesNeitherConsoleNorLogFileAtTrace) {
  testing::FakeHttpServer upstream;
  const std::string echo = "I was called with " + std::string(kSecret);
  Json reply =
      Json::parse(chat_reply(Json{{"description", echo}, {"tags", {std::string(kSecret)}}}.dump()));
  reply["id"] = kSecret;
  upstream.script(testing::FakeReply::json(200, reply.dump()));
  testing::ProviderService service(chat_profile(upstream.base_url()), {{"SPDLOG_LEVEL", "trace"}});
  const std::string credential = service.register_credential(kSecret);
  ASSERT_FALSE(credential.empty());

  ai::DescribeImageRequest request;
  request.mutable_header()->set_request_id("e2e-chat-echo");
  request.mutable_header()->set_credential_ref(credential);
  request.set_image_bytes(std::string("\x89PNG\r\n\x1a\n", 8) + "loopback pixels");
  request.set_provider_id("e2e_chat");
  ai::DescribeImageResponse response;
  auto describe_context = context_for(30s);
  ASSERT_TRUE(service.analysis->DescribeImage(describe_context.get(), request, &response).ok());
  EXPECT_EQ(response.result().caption(), echo) << "the answer itself is the caller's";

  const std::string completed =
      "DescribeImage completed provider=e2e_chat model=vision-e2e "
      "provider_request_id=[REDACTED] caption=I was called with "
      "[REDACTED] tags=[\"[REDACTED]\"]";
  // The daily file and the console each reach us through a reader of their own: wait for both.
  for (int i = 0; i < 100 && (service.log_files().find(completed) == std::string::npos ||
                              service.output().find(completed) == std::string::npos);
       ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(service.log_files().find(completed), std::string::npos) << service.log_files();
  EXPECT_NE(service.output().find(completed), std::string::npos) << service.output();
  EXPECT_EQ(service.log_files().find(kSecret), std::string::npos) << service.log_files();
  service.expect_never_shown(kSecret);
}

}  // namespace
}  // namespace orvane::cortex
