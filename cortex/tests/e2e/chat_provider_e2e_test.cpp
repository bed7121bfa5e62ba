// A user profile of the chat-compatible driver pointing at a scripted server on loopback: the
// real orvane_cortex loads it, resolves a registered credential and answers DescribeImage from
// the server's reply, and the secret reaches the server only, never the program's output.

#include "tests/e2e/chat_upstream.h"
#include "tests/e2e/provider_service.h"
#include "tests/support/fake_http/fake_http_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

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
  // What the provider echoed reaches the client cleaned, as its log copy does.
  EXPECT_EQ(response.result().caption(), "I was called with [REDACTED]");
  EXPECT_EQ(response.provider_request_id(), "[REDACTED]");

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

// Where a provider's text is cut (the error body at 700 characters, a body or a content that is
// not JSON at 220, the model list's error body at 700), a key of 35 characters echoed at every
// offset across the cut shows no 8 of its characters in a row in the reply or the log.
TEST(ChatProviderE2e, AnEchoedKeyCutAnywhereShowsNoEightOfItsCharactersInARowNorInTheLog) {
  const std::string key = "sk-cut-0123456789abcdefghijklmnopqr";
  ASSERT_EQ(key.size(), 35u);
  testing::FakeHttpServer upstream;
  testing::ProviderService service(chat_profile(upstream.base_url()));
  const std::string credential = service.register_credential(key);
  ASSERT_FALSE(credential.empty());
  const auto shows_part_of_key = [&](const std::string& text) {
    for (std::size_t i = 0; i + 8 <= key.size(); ++i)
      if (text.find(key.substr(i, 8)) != std::string::npos) return true;
    return false;
  };
  // The key at `offset` characters into a text of words (no white space runs to collapse).
  const auto echoing = [&](std::size_t offset) {
    return std::string(offset, 'x') + key + " and the rest of the provider's words";
  };
  enum class Path { error_body, non_json_body, non_json_content, model_list_error };
  const struct {
    Path path;
    std::size_t cut;
  } paths[] = {{Path::error_body, 700},
               {Path::non_json_body, 220},
               {Path::non_json_content, 220},
               {Path::model_list_error, 700}};
  int call = 0;
  std::size_t expected_requests = 0;
  for (const auto& p : paths) {
    for (std::size_t offset = p.cut - key.size() - 1; offset <= p.cut + 1; ++offset) {
      const std::string text = echoing(offset);
      std::string message;
      switch (p.path) {
        case Path::error_body: upstream.script(testing::FakeReply::json(400, text)); break;
        case Path::non_json_body: upstream.script(testing::FakeReply::json(200, text)); break;
        case Path::non_json_content:
          // The one repair request gets the same answer.
          upstream.script(testing::FakeReply::json(200, chat_reply(text)));
          upstream.script(testing::FakeReply::json(200, chat_reply(text)));
          break;
        case Path::model_list_error: upstream.script(testing::FakeReply::json(400, text)); break;
      }
      if (p.path == Path::model_list_error) {
        ai::ListModelsRequest list;
        list.mutable_header()->set_request_id("e2e-cut-" + std::to_string(++call));
        list.mutable_header()->set_credential_ref(credential);
        list.set_provider_id("e2e_chat");
        ai::ListModelsResponse listed;
        auto context = context_for(30s);
        ASSERT_TRUE(service.analysis->ListModels(context.get(), list, &listed).ok());
        message = listed.header().error_message();
      } else {
        ai::DescribeImageRequest request;
        request.mutable_header()->set_request_id("e2e-cut-" + std::to_string(++call));
        request.mutable_header()->set_credential_ref(credential);
        request.set_image_bytes(std::string("\x89PNG\r\n\x1a\n", 8) + "loopback pixels");
        request.set_provider_id("e2e_chat");
        ai::DescribeImageResponse response;
        auto context = context_for(30s);
        ASSERT_TRUE(service.analysis->DescribeImage(context.get(), request, &response).ok());
        message = response.header().error_message();
      }
      EXPECT_FALSE(message.empty()) << "offset " << offset;
      expected_requests += p.path == Path::non_json_content ? 2 : 1;
      ASSERT_EQ(upstream.requests().size(), expected_requests) << "every scripted reply used";
      EXPECT_FALSE(shows_part_of_key(message))
          << "path " << static_cast<int>(p.path) << " offset " << offset << ": " << message;
    }
  }
  // Every failure has been logged by the time its reply came; the file's writer may lag.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(shows_part_of_key(service.output())) << service.output();
  EXPECT_FALSE(shows_part_of_key(service.log_files()));
}

// A DescribeImage request for the chat profile under `credential`.
ai::DescribeImageRequest describe_request(const std::string& credential, const std::string& id) {
  ai::DescribeImageRequest request;
  request.mutable_header()->set_request_id(id);
  request.mutable_header()->set_credential_ref(credential);
  request.set_image_bytes(std::string("\x89PNG\r\n\x1a\n", 8) + "loopback pixels");
  request.set_provider_id("e2e_chat");
  return request;
}

// A reply of megabytes costs what its excerpt does: an unterminated JSON string of a million
// dots and six megabytes of letters each fail at once with a short message, and meanwhile other
// clients' registrations and calls against the same healthy provider are answered promptly.
TEST(ChatProviderE2e, AHugeUnreadableReplyFailsFastWithAShortMessageAndStallsNoOtherCall) {
  testing::FakeHttpServer upstream;
  testing::ProviderService service(chat_profile(upstream.base_url()));
  const std::string credential = service.register_credential(kSecret);
  ASSERT_FALSE(credential.empty());
  for (const std::string& body :
       {"\"" + std::string(1'000'000, '.'), std::string(6'000'000, 'a')}) {
    upstream.script(testing::FakeReply::json(200, body));
    upstream.set_standing_reply(testing::FakeReply::json(
        200, chat_reply(R"({"description": "A cat on a mat", "tags": ["cat"]})")));
    const auto before = upstream.requests().size();
    ai::DescribeImageResponse huge;
    std::chrono::steady_clock::duration huge_took{};
    std::thread caller([&] {
      const auto request = describe_request(credential, "e2e-huge");
      auto context = context_for(30s);
      const auto started = std::chrono::steady_clock::now();
      EXPECT_TRUE(service.analysis->DescribeImage(context.get(), request, &huge).ok());
      huge_took = std::chrono::steady_clock::now() - started;
    });
    ASSERT_TRUE(upstream.wait_for_requests(before + 1, 10s));
    for (int round = 0; round < 3; ++round) {
      auto started = std::chrono::steady_clock::now();
      EXPECT_FALSE(service.register_credential("sk-other-" + std::to_string(round)).empty());
      EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << "RegisterCredential";
      const auto request = describe_request(credential, "e2e-healthy");
      ai::DescribeImageResponse healthy;
      auto context = context_for(30s);
      started = std::chrono::steady_clock::now();
      ASSERT_TRUE(service.analysis->DescribeImage(context.get(), request, &healthy).ok());
      EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << "DescribeImage";
      EXPECT_EQ(healthy.result().caption(), "A cat on a mat");
    }
    caller.join();
    EXPECT_LT(huge_took, 2s) << body.size();
    EXPECT_EQ(huge.header().status(), ai::AI_STATUS_PROVIDER_ERROR) << body.size();
    EXPECT_FALSE(huge.header().error_message().empty());
    EXPECT_LT(huge.header().error_message().size(), 4096u) << huge.header().error_message();
  }
}

// Whether a text shows 8 characters of `key` in a row, as written or once its JSON escapes
// ("\/", "\uXXXX", "\\") are read, twice over for a JSON text quoted inside another.
bool shows_part_of(const std::string& key, std::string text) {
  const auto unescaped = [](const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '\\' && i + 1 < in.size() && (in[i + 1] == '/' || in[i + 1] == '\\')) {
        out.push_back(in[++i]);
      } else if (in[i] == '\\' && i + 5 < in.size() && in[i + 1] == 'u' &&
                 in.compare(i + 2, 2, "00") == 0) {
        out.push_back(static_cast<char>(std::stoi(in.substr(i + 4, 2), nullptr, 16)));
        i += 5;
      } else {
        out.push_back(in[i]);
      }
    }
    return out;
  };
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t i = 0; i + 8 <= key.size(); ++i)
      if (text.find(key.substr(i, 8)) != std::string::npos) return true;
    text = unescaped(text);
  }
  return false;
}

// A key with "/" and "+" that a provider echoes spelt as JSON can write it: "\/" in an error
// body, "\u" escapes of some of its characters, in the request id header of a retried 503 and
// of a 200, as the caption and as a listed model id. Neither the replies nor the log show 8 of
// its characters in a row in any of those spellings.
TEST(ChatProviderE2e, AKeyEchoedInAnyJsonSpellingOrReplyFieldNeverShows) {
  const std::string key = "sk-r3/Leak+Key/0123456789abcdef";
  const std::string slashed = R"(sk-r3\/Leak+Key\/0123456789abcdef)";
  const std::string unicode = R"(sk-r3\u002fLeak\u002BKey/01234\u0035\u0036789abcdef)";
  testing::FakeHttpServer upstream;
  auto profile = chat_profile(upstream.base_url());
  profile["response"]["provider_request_id_header"] = "x-request-id";
  testing::ProviderService service(profile);
  const std::string credential = service.register_credential(key);
  ASSERT_FALSE(credential.empty());
  std::vector<std::string> replies;
  int call = 0;
  const auto describe = [&] {
    const auto request = describe_request(credential, "e2e-spelling-" + std::to_string(++call));
    ai::DescribeImageResponse response;
    auto context = context_for(30s);
    EXPECT_TRUE(service.analysis->DescribeImage(context.get(), request, &response).ok());
    replies.push_back(response.header().error_message());
    replies.push_back(response.provider_request_id());
    replies.push_back(response.result().caption());
    for (const auto& tag : response.result().tags()) replies.push_back(tag);
    return response;
  };
  for (const std::string& spelt : {slashed, unicode}) {
    upstream.script(testing::FakeReply::json(
        400, R"({"error":{"message":"Incorrect API key provided: )" + spelt + R"("}})"));
    EXPECT_EQ(describe().header().status(), ai::AI_STATUS_PROVIDER_ERROR);
    // The content is JSON inside the reply's JSON: the key is escaped twice over there.
    auto retried = testing::FakeReply::json(503, "{}");
    retried.headers = {{"x-request-id", key}};
    auto answered = testing::FakeReply::json(
        200, chat_reply(R"({"description": "echo )" + spelt + R"(", "tags": [")" + spelt + "\"]}"));
    answered.headers = {{"x-request-id", key}};
    upstream.script(retried);
    upstream.script(answered);
    const auto echoed = describe();
    EXPECT_EQ(echoed.header().status(), ai::AI_STATUS_OK) << echoed.header().error_message();
    EXPECT_EQ(echoed.result().caption(), "echo [REDACTED]");
    EXPECT_EQ(echoed.provider_request_id(), "[REDACTED]");
  }
  upstream.script(testing::FakeReply::json(
      200, R"({"data":[{"id":")" + slashed + R"("},{"id":"listed-)" + unicode + R"("}]})"));
  ai::ListModelsRequest list;
  list.mutable_header()->set_request_id("e2e-spelling-list");
  list.mutable_header()->set_credential_ref(credential);
  list.set_provider_id("e2e_chat");
  ai::ListModelsResponse listed;
  auto context = context_for(30s);
  ASSERT_TRUE(service.analysis->ListModels(context.get(), list, &listed).ok());
  ASSERT_EQ(listed.models_size(), 2) << listed.header().error_message();
  EXPECT_EQ(listed.models(0).model_id(), "[REDACTED]");
  EXPECT_EQ(listed.models(1).model_id(), "listed-[REDACTED]");
  for (const auto& model : listed.models()) {
    replies.push_back(model.model_id());
    replies.push_back(model.display_name());
  }
  EXPECT_EQ(upstream.requests().size(), 7u);
  for (const auto& reply : replies) EXPECT_FALSE(shows_part_of(key, reply)) << reply;
  // The retries were logged with the provider's request id, cleaned.
  for (int i = 0;
       i < 100 && service.output().find("provider_request_id=[REDACTED]") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(service.output().find("provider_request_id=[REDACTED]"), std::string::npos)
      << service.output();
  EXPECT_FALSE(shows_part_of(key, service.output())) << service.output();
  EXPECT_FALSE(shows_part_of(key, service.log_files()));
}

// A provider that lists 60,000 new models a second time, while calls naming models it never
// listed go on: each of those is answered (the model is unknown) well within its own 5 s
// deadline, and Ping stays prompt, however long the listing takes to merge.
TEST(ChatProviderE2e, ALongModelListingHoldsUpNeitherModelChoiceNorPing) {
  constexpr int kListed = 60'000;
  constexpr int kCallers = 8;
  testing::FakeHttpServer upstream;
  testing::ProviderService service(chat_profile(upstream.base_url()));
  const std::string credential = service.register_credential(kSecret);
  ASSERT_FALSE(credential.empty());
  const auto listing = [](const std::string& prefix) {
    Json data = Json::array();
    for (int i = 0; i < kListed; ++i) data.push_back({{"id", prefix + std::to_string(i)}});
    return testing::FakeReply::json(200, Json{{"data", std::move(data)}}.dump());
  };
  const auto list_models = [&] {
    ai::ListModelsRequest list;
    list.mutable_header()->set_credential_ref(credential);
    list.set_provider_id("e2e_chat");
    ai::ListModelsResponse listed;
    auto context = context_for(120s);
    EXPECT_TRUE(service.analysis->ListModels(context.get(), list, &listed).ok());
    EXPECT_EQ(listed.header().status(), ai::AI_STATUS_OK) << listed.header().error_message();
    return listed.models_size();
  };
  upstream.script(listing("first-"));
  ASSERT_EQ(list_models(), kListed);

  upstream.script(listing("second-"));
  std::promise<void> listed;
  std::shared_future<void> done = listed.get_future().share();
  auto pinging = std::async(std::launch::async, [&] { return slowest_ping(service, done); });
  std::vector<std::chrono::steady_clock::duration> slowest(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      for (int call = 0; done.wait_for(0s) != std::future_status::ready; ++call) {
        auto request = describe_request(credential, "e2e-unlisted");
        request.mutable_header()->set_timeout_ms(5000);
        request.set_model_id("unlisted-" + std::to_string(i) + "-" + std::to_string(call));
        ai::DescribeImageResponse response;
        auto context = context_for(60s);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(service.analysis->DescribeImage(context.get(), request, &response).ok());
        slowest[i] = std::max(slowest[i], std::chrono::steady_clock::now() - started);
        EXPECT_EQ(response.header().status(), ai::AI_STATUS_INVALID_ARGUMENT)
            << response.header().error_message();
      }
    });
  }
  EXPECT_EQ(list_models(), kListed);
  listed.set_value();
  for (auto& caller : callers) caller.join();
  const double ping_ms = pinging.get();
  for (int i = 0; i < kCallers; ++i) EXPECT_LT(slowest[i], 6s) << "caller " << i;
  EXPECT_LT(ping_ms, 500.0);
  std::printf(
      "slowest unlisted-model call %.1f ms, slowest Ping %.1f ms\n",
      std::chrono::duration<double, std::milli>(*std::max_element(slowest.begin(), slowest.end()))
          .count(),
      ping_ms);
}

}  // namespace
}  // namespace orvane::cortex
