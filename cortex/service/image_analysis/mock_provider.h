#pragma once

// The provider that answers without any network: fixed, recognisable results, at once or
// after a set delay, or a set failure. Start-up registers one under "mock" as the default
// provider; the handlers treat it like any remote provider.

#include "service/image_analysis/image_analysis_provider.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::cortex::service::image_analysis {

struct MockBehavior {
  enum class Kind { Succeed, InvalidOutput, Delay, FailUpstream, FailTransient };
  Kind kind = Kind::Succeed;
  std::chrono::milliseconds delay{0};  // Delay only

  static MockBehavior succeed() { return {}; }
  static MockBehavior invalid_output() { return {Kind::InvalidOutput, {}}; }
  static MockBehavior delayed(std::chrono::milliseconds d) { return {Kind::Delay, d}; }
  static MockBehavior fail_upstream() { return {Kind::FailUpstream, {}}; }
  static MockBehavior fail_transient() { return {Kind::FailTransient, {}}; }
};

struct MockProviderSettings {
  std::string provider_id = "mock";
  std::string model_id = "orvane-mock";
  std::vector<DiscoveredModel> listed_models;
  MockBehavior behavior;
  std::uint64_t max_image_bytes = 0;
  bool requires_credential = false;
};

class MockImageAnalysisProvider final : public ImageAnalysisProvider {
 public:
  // The defaults are the mock that start-up builds.
  explicit MockImageAnalysisProvider(MockProviderSettings settings = {});

  std::string_view provider_id() const override { return settings_.provider_id; }
  bool requires_credential() const override { return settings_.requires_credential; }
  std::uint64_t max_image_bytes() const override { return settings_.max_image_bytes; }
  orvane::ai::AiCapability capability() const override;

  asio::awaitable<ProviderResult<ImageUnderstanding>> describe_image(
      DescribeImageParams params) override;
  asio::awaitable<ProviderResult<ImageRating>> score_image(ScoreImageParams params) override;
  asio::awaitable<ProviderResult<ImageAnalysis>> analyze_image(AnalyzeImageParams params) override;
  asio::awaitable<ProviderResult<std::vector<DiscoveredModel>>> list_models(
      std::optional<std::string_view> credential) override;

 private:
  // Waits out a Delay; the set failure, if any.
  asio::awaitable<std::optional<ProviderError>> behave() const;
  ImageUnderstanding canned_understanding() const;
  ImageRating canned_rating(bool include_reasons) const;
  ImageAnalysis canned_analysis(const AnalyzeImageParams& params) const;

  const MockProviderSettings settings_;
};

}  // namespace orvane::cortex::service::image_analysis
