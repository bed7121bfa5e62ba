#pragma once

// The interface every image-analysis provider implements (the mock and the HTTP drivers),
// the records that cross it, its one error type, and the provider map the service fills once
// at start-up. Task operations are coroutines on the runtime; abandoning one (a time-out or a
// cancellation winning the race) ends the provider's work for that call.

#include "ai_common.pb.h"
#include "base/expected.h"
#include "image_analysis.pb.h"
#include "runtime/blocking_pool.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace orvane::cortex::service::image_analysis {

struct ProviderUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
};

struct ImageUnderstanding {
  std::string caption;
  std::vector<std::string> tags;
  std::string scene;
  double confidence = 0.0;
  std::string model;
  std::string provider_request_id;
  ProviderUsage usage;
};

struct ImageRating {
  std::int32_t rating = 0;
  std::string rubric_id;
  std::string rubric_version;
  std::string reasons;
  std::string model;
  std::string provider_request_id;
  ProviderUsage usage;
};

struct ImageAnalysis {
  std::optional<ImageUnderstanding> understanding;
  std::optional<ImageRating> rating;
  std::string model;
  std::string provider_request_id;
  ProviderUsage usage;
};

struct BatchImageAnalysis {
  std::vector<ImageAnalysis> results;
  std::string model;
  std::string provider_request_id;
  ProviderUsage usage;
};

using DiscoveredModel = orvane::ai::DiscoveredModel;

class ProviderError {
 public:
  enum class Kind { SchemaValidation, InvalidResponse, Transient, Upstream, UnknownModel };

  static ProviderError schema_validation() { return ProviderError(Kind::SchemaValidation, {}); }
  static ProviderError invalid_response(std::string message) {
    return ProviderError(Kind::InvalidResponse, std::move(message));
  }
  static ProviderError transient() { return ProviderError(Kind::Transient, {}); }
  static ProviderError upstream(std::string message) {
    return ProviderError(Kind::Upstream, std::move(message));
  }
  static ProviderError unknown_model() { return ProviderError(Kind::UnknownModel, {}); }

  Kind kind() const { return kind_; }
  // The message of InvalidResponse and Upstream; empty for the other kinds.
  const std::string& message() const { return message_; }
  // How logs and repair prompts show the error (an Upstream message is not part of it).
  std::string text() const;
  // The same error with its message, if it carries one, replaced by `change(message)`: the one
  // way a message is rewritten (cleaned of secrets, say), whatever kinds carry one.
  template <typename Change>
  ProviderError with_message(Change&& change) const {
    if (message_.empty()) return *this;
    return ProviderError(kind_, std::forward<Change>(change)(std::string_view(message_)));
  }

 private:
  ProviderError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

template <typename T>
using ProviderResult = base::Expected<T, ProviderError>;

// Parameters are views into the request, valid for the whole call, passed as the client sent
// them. `credential` is the secret resolved for this call, absent when the provider needs none.
// The fields every call carries, whatever it asks for; a call that has no rubric or severity
// leaves them empty.
struct ProviderCallParams {
  std::string_view model_id;
  std::string_view prompt_profile_id;
  std::string_view rubric_id;
  std::string_view rating_severity;
  std::string_view output_language;
  std::optional<std::string_view> credential;
  // Where a provider runs the image conversions a call needs; none: on the caller's thread.
  runtime::BlockingPool* blocking_pool = nullptr;
};

struct DescribeImageParams : ProviderCallParams {
  std::string_view image;
};

struct ScoreImageParams : ProviderCallParams {
  std::string_view image;
  std::string_view camera_context;
  bool include_rating_reasons = false;
};

struct AnalyzeImageParams : ProviderCallParams {
  std::string_view image;
  std::string_view camera_context;
  bool include_understanding = false;
  bool include_rating = false;
  bool include_rating_reasons = false;
};

struct BatchImageInput {
  std::string_view image;
  std::string_view camera_context;
};

struct BatchAnalyzeParams : ProviderCallParams {
  std::span<const BatchImageInput> images;
  bool include_understanding = false;
  bool include_rating = false;
  bool include_rating_reasons = false;
};

class ImageAnalysisProvider {
 public:
  virtual ~ImageAnalysisProvider() = default;

  // Immediate operations: no input or output, safe from any thread.
  virtual std::string_view provider_id() const = 0;
  virtual bool requires_credential() const = 0;
  virtual std::uint64_t max_image_bytes() const = 0;  // 0: no limit
  virtual orvane::ai::AiCapability capability() const = 0;

  virtual asio::awaitable<ProviderResult<ImageUnderstanding>> describe_image(
      DescribeImageParams params) = 0;
  virtual asio::awaitable<ProviderResult<ImageRating>> score_image(ScoreImageParams params) = 0;

  // Default: Upstream "combined image analysis is not supported by this provider driver".
  virtual asio::awaitable<ProviderResult<ImageAnalysis>> analyze_image(AnalyzeImageParams params);

  // Default: analyze_image once per image, one after another; the first failure ends the
  // call. The batch's model and request id are the first non-empty ones, usage the sum.
  virtual asio::awaitable<ProviderResult<BatchImageAnalysis>> batch_analyze_images(
      BatchAnalyzeParams params);

  // Default: Upstream "model discovery is not supported by this provider".
  virtual asio::awaitable<ProviderResult<std::vector<DiscoveredModel>>> list_models(
      std::optional<std::string_view> credential);

  // A secret was registered, or its credential revoked: a provider that keeps state per
  // credential (a token cache) follows them, and lets go of a credential's state once every
  // registration of it is revoked. Safe from any thread; by default nothing.
  virtual void credential_registered(std::string_view secret);
  virtual void credential_revoked(std::string_view secret);
};

using ProviderHandle = std::shared_ptr<ImageAnalysisProvider>;

// Filled once at start-up and only read afterwards, without a lock.
struct ProviderMap {
  std::string default_provider_id;
  std::unordered_map<std::string, ProviderHandle> providers;
};

inline constexpr std::string_view kModelDiscoveryUnsupported =
    "model discovery is not supported by this provider";

}  // namespace orvane::cortex::service::image_analysis
