/*
 * Gives the tests one-line image calls on a DialectProvider<AnthropicDialect>, each finished by
 * the time its result is returned. The base fixture supplies the server, the provider, run() and
 * the log capture, and SetUp points the provider at that server before a test body starts. Each
 * request carries the same kSecret that the base constructor was given.
 */
#pragma once

// A provider pointed at a fake server, with the calls the tests make, the bodies it sent and
// its log lines; no log line may carry the credential.

#include "service/providers/anthropic_messages/dialect.h"
#include "service/providers/anthropic_messages/request.h"
#include "service/providers/task/dialect_provider.h"
#include "tests/service/providers/anthropic_messages/messages_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orvane::cortex::service::providers::anthropic_messages::test {

inline constexpr std::string_view kDescribeTool = "orvane_image_understanding";

class MessagesProvider
    : public test_support::ProviderServerTest<task::DialectProvider<AnthropicDialect>> {
 protected:
  MessagesProvider() : ProviderServerTest(kSecret) {}
  // The profile holds the server's address, so the provider can only be made once the server
  // member exists.
  void SetUp() override { make_provider(messages_profile(server.base_url())); }

  image_analysis::ProviderResult<image_analysis::ImageUnderstanding> describe(
      std::string_view model_id = "", std::string_view image = kImage) {
    return run(provider->describe_image({{model_id, "", "", "", "", kSecret}, image}));
  }
  image_analysis::ProviderResult<image_analysis::ImageRating> score(bool reasons = true) {
    return run(provider->score_image({{"", "", "r1", "high", "", kSecret}, kImage, "", reasons}));
  }
  image_analysis::ProviderResult<image_analysis::ImageAnalysis> analyze(bool understanding = true,
                                                                        bool rating = true) {
    return run(provider->analyze_image(
        {{"", "", "", "", "", kSecret}, kImage, "", understanding, rating, false}));
  }

  // Filtered to kLogTarget, so an empty result speaks for that target alone.
  std::vector<std::string> lines() { return capture.messages_for(kLogTarget); }
};

}  // namespace orvane::cortex::service::providers::anthropic_messages::test
