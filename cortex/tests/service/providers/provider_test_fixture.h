#pragma once

// What the drivers' tests share: catalogue entries and a profile to start from, running a
// provider operation to its end on the test thread, and a fixture holding a provider pointed
// at a fake server, with the bodies it sent and its log lines; no log line may carry the
// credential.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/provider_config/provider_config.h"
#include "service/providers/http_util/curl_http_client.h"
#include "service/providers/http_util/excerpts.h"
#include "tests/support/fake_http/fake_http_server.h"
#include "tests/support/fake_http/run_to_completion.h"
#include "tests/support/log_capture.h"
#include "tests/support/trace_outputs.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::image_analysis {

// A failed expectation on an error's kind names it.
inline void PrintTo(ProviderError::Kind kind, std::ostream* out) {
  switch (kind) {
    case ProviderError::Kind::SchemaValidation: *out << "SchemaValidation"; return;
    case ProviderError::Kind::InvalidResponse: *out << "InvalidResponse"; return;
    case ProviderError::Kind::Transient: *out << "Transient"; return;
    case ProviderError::Kind::Upstream: *out << "Upstream"; return;
    case ProviderError::Kind::UnknownModel: *out << "UnknownModel"; return;
  }
  *out << "Kind(" << static_cast<int>(kind) << ")";
}

}  // namespace orvane::cortex::service::image_analysis

namespace orvane::cortex::service::providers::test_support {

using http_util::Json;
using provider_config::ModelConfig;
using provider_config::ProviderConfig;

// The smallest GIF header: passed through to the provider as it is.
inline constexpr std::string_view kImage = "GIF89a";
inline constexpr std::string_view kImageUrl = "data:image/gif;base64,R0lGODlh";

inline ModelConfig model_entry(std::string slug, bool structured = true) {
  ModelConfig entry;
  entry.slug = std::move(slug);
  entry.display_name = "Model " + entry.slug;
  entry.supports_vision = true;
  entry.supports_structured_output = structured;
  return entry;
}

// A model listing as a provider's reply gives it: each id named as it stands.
inline std::vector<image_analysis::DiscoveredModel> listing(const std::vector<std::string>& ids) {
  std::vector<image_analysis::DiscoveredModel> models;
  for (const auto& id : ids) {
    image_analysis::DiscoveredModel model;
    model.set_model_id(id);
    model.set_display_name("Listed " + id);
    models.push_back(std::move(model));
  }
  return models;
}

// A profile of `driver` whose catalogue holds the default model (with structured output) and
// "text-only" (without); usage at "/usage", temperature 0.2, 4 MiB images.
inline ProviderConfig test_profile(std::string provider_id, std::string driver,
                                   std::string base_url, std::string endpoint,
                                   std::string default_model) {
  ProviderConfig profile;
  profile.schema_version = 1;
  profile.auth = {"bearer", provider_id};
  profile.provider_id = std::move(provider_id);
  profile.display_name = "Test " + profile.provider_id;
  profile.driver = std::move(driver);
  profile.base_url = std::move(base_url);
  profile.endpoint = std::move(endpoint);
  profile.defaults.model = std::move(default_model);
  profile.defaults.temperature = 0.2;
  profile.structured_output = {"tool", true, false};
  profile.response.usage_json_pointer = "/usage";
  profile.limits = {60000, 4194304, 1024};
  profile.models = {model_entry(profile.defaults.model), model_entry("text-only", false)};
  return profile;
}

// A reply that echoes the call's key leaves in `text` neither the key nor a readable start of
// it (its first 8 characters, as an excerpt cut through the key would leave).
inline void expect_no_copy_of(std::string_view key, const std::string& text,
                              std::string_view where) {
  EXPECT_EQ(text.find(key.substr(0, 8)), std::string::npos) << where << ": " << text;
}

// Every output at trace level (the events captured, the console and the daily file) for
// `key`, and the file showing the marker in the key's place.
inline void expect_key_only_redacted(std::string_view key, const logging::LogCapture& capture,
                                     const testing::TraceOutputs& outputs) {
  for (const auto& event : capture.events()) expect_no_copy_of(key, event.message, "event");
  expect_no_copy_of(key, outputs.console(), "console");
  const std::string file = outputs.files();
  expect_no_copy_of(key, file, "log file");
  EXPECT_NE(file.find("[REDACTED]"), std::string::npos) << file;
}

template <typename T>
T run(asio::awaitable<T> task) {
  return testing::run_to_completion(std::move(task));
}

template <typename Provider>
class ProviderServerTest : public ::testing::Test {
 protected:
  explicit ProviderServerTest(std::string_view secret) : secret_(secret) {}

  void TearDown() override {
    for (const auto& event : capture.events()) {
      EXPECT_EQ(event.message.find(secret_), std::string::npos) << event.message;
    }
  }

  void make_provider(ProviderConfig profile) {
    provider =
        std::make_shared<Provider>(std::move(profile), http_util::build_http_client().value());
  }

  std::vector<Json> sent_bodies() {
    std::vector<Json> bodies;
    for (const auto& request : server.requests()) bodies.push_back(Json::parse(request.body));
    return bodies;
  }

  logging::LogCapture capture;
  testing::FakeHttpServer server{{.wire_order = true}};  // the header-order cases read the wire
  std::shared_ptr<Provider> provider;

 private:
  std::string secret_;
};

}  // namespace orvane::cortex::service::providers::test_support
