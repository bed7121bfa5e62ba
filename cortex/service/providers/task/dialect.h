#pragma once

// What a driver tells the shared task flow: how its credential travels, how a request is
// encoded (with the repair form of the one retry), how it is sent, where the answer sits in a
// reply and how a reply is shown in logs, and, as data, which tasks repair and how its events
// are spelt. The flow itself (gates, prompt, exchange, answer, repair, events) lives beside
// this file and is the same for every driver.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/image_analysis/output_contract.h"
#include "service/image_analysis/prompt_builder.h"
#include "service/provider_config/provider_config.h"
#include "service/providers/http_util/body_reading.h"
#include "service/providers/http_util/exchange.h"
#include "service/providers/http_util/http_client.h"
#include "service/providers/task/answer_reading.h"
#include "service/providers/task/batch_answer.h"
#include "service/providers/task/model_choice.h"
#include "service/providers/task/upload_image.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::providers::task {

// How one call's credential travels, decided before its first request.
struct CallAuth {
  http_util::HeaderList headers;
  std::optional<std::string_view> bearer_token;
  // The credential as given, for a dialect that resolves it only when it sends.
  std::optional<std::string_view> credential;
};

// A reply as a dialect's send gives it back.
struct SentReply {
  http_util::ProviderReply reply;
  // Secrets the send resolved for this call (such as fresh tokens) that no text leaving the
  // call may carry; the caller's vault does not know them.
  std::vector<std::string> secrets;
};

// The sent request awaited and its reply read as JSON (a large one parsed on `pool`, if any).
asio::awaitable<image_analysis::ProviderResult<SentReply>> read_sent_reply(
    asio::awaitable<image_analysis::ProviderResult<http_util::HttpResponse>> sending,
    runtime::BlockingPool* pool);

// A single-image request as every dialect encodes it.
struct SingleRequest {
  const ResolvedModel& model;
  const UploadImage& image;
  const http_util::Json& schema;
  std::string_view contract_name;
  const image_analysis::SchemaOptions& contract;
  const image_analysis::BuiltPrompt& prompt;
};

// The rejected answer of the first attempt and why, for the one repair request.
struct SingleRepair {
  std::string previous_content;  // the answer's excerpt as the dialect shows it
  image_analysis::ProviderError rejection;
};

struct BatchRequest {
  const ResolvedModel& model;
  std::span<const UploadImage> images;
  const http_util::Json& schema;
  const image_analysis::BuiltPrompt& prompt;
};

struct BatchRepair {
  std::string previous_content;
  std::vector<BatchItemFailure> failures;
};

// Which tasks send the one repair request after a rejected answer.
struct RepairingTasks {
  bool describe = false;
  bool score = false;
  bool analyze = false;
  bool batch = false;
};

// A dialect's event texts; a spelling that is absent means the dialect logs no such event.
// Single-image events are "<task><spelling>"; a task that repairs logs its attempt.
struct EventSpellings {
  std::optional<std::string_view> completed = " completed";
  std::optional<std::string_view> parse_failed = " provider response parse failed";
  // Whether the parse-failed event names the provider's request id.
  bool parse_failed_request_id = true;
  // Whether the batch logs its completed and parse-failed events at all.
  bool batch_events = true;
  // The batch's retry event between its parse-failed event and the repair request.
  std::optional<std::string_view> batch_retry = std::nullopt;
  // The batch events' "schema_repair_attempt" value before and during the repair.
  std::string_view batch_first_attempt = "0";
  std::string_view batch_repair_attempt = "1";
};

// The batch task's refusal of a null batch body, sent to no one.
inline constexpr std::string_view kNoBatchEncoding =
    "provider driver offers batch analysis but its dialect defines no encode_batch";

struct DialectTraits {
  std::string_view log_target = {};
  RepairingTasks repairs = {};
  EventSpellings events = {};
  // Whether the provider's request id may come from the profile's reply header, or only from
  // the reply body.
  bool request_id_from_header = true;
  // Whether the provider offers analysis and the batch. A dialect that says so defines
  // `encode_batch`; without them the provider interface's defaults refuse both.
  bool analyzes = false;
};

class Dialect {
 public:
  Dialect(const provider_config::ProviderConfig& profile, http_util::HttpClient& client,
          DiscoveredModels* discovered, DialectTraits traits)
      : profile_(profile), client_(client), discovered_(discovered), traits_(traits) {}
  virtual ~Dialect() = default;

  const provider_config::ProviderConfig& profile() const { return profile_; }
  http_util::HttpClient& client() const { return client_; }
  // The models a live listing found, or none for a driver whose models only the catalogue
  // names.
  DiscoveredModels* discovered() const { return discovered_; }
  const DialectTraits& traits() const { return traits_; }

  // The one capability the provider reports for itself; by default the describe capability
  // of the profile's default model.
  virtual orvane::ai::AiCapability capability() const;

  // The models the provider's service lists; by default the provider interface's refusal.
  virtual asio::awaitable<
      image_analysis::ProviderResult<std::vector<image_analysis::DiscoveredModel>>>
  list_models(std::optional<std::string_view> credential) const;

  // The vault's news of a secret, for a dialect that keeps state per credential; by default
  // nothing.
  virtual void credential_registered(std::string_view secret) const;
  virtual void credential_revoked(std::string_view secret) const;

  // The credential's form and headers. By default the credential is a bearer token ("bearer")
  // or absent ("none"), sent with the profile's attribution headers.
  virtual image_analysis::ProviderResult<CallAuth> authorize(
      std::optional<std::string_view> credential) const;

  virtual http_util::Json encode(const SingleRequest& request,
                                 const std::optional<SingleRepair>& repair) const = 0;
  // Null by default, which the batch task refuses before sending anything: only a dialect
  // whose traits say it analyses is asked, and it must define this.
  virtual http_util::Json encode_batch(const BatchRequest& request,
                                       const std::optional<BatchRepair>& repair) const;

  // POST to base_url + endpoint with one retry and the body read as JSON, by default. A large
  // reply is parsed on `pool` (on the calling thread without one).
  virtual asio::awaitable<image_analysis::ProviderResult<SentReply>> send(
      const CallAuth& auth, const std::string& model, const http_util::Json& body,
      runtime::BlockingPool* pool) const;

  // The model, the provider's request id and the usage where the profile points.
  virtual ReplyStamp stamp(const http_util::ProviderReply& reply, const std::string& model) const;

  // The model's answer as it may be logged or quoted back to the model.
  virtual std::string content_excerpt(const http_util::Json& reply) const = 0;

  // The error when the model stopped at its own output limit before answering; none by
  // default.
  virtual std::optional<image_analysis::ProviderError> output_ceiling(
      const http_util::Json& reply) const;

  // The answer object of a reply to a request under `contract_name`.
  virtual image_analysis::ProviderResult<http_util::Json> answer(
      const http_util::Json& reply, std::string_view contract_name) const = 0;

  // One flat analysis answer read; `parse_flat_analysis` by default.
  virtual image_analysis::ProviderResult<image_analysis::ImageAnalysis> read_analysis(
      const http_util::Json& answer, const ReplyStamp& stamp, AnalysisParts parts) const;

  // A batch reply sorted by index. By default the answer is sorted as every indexed batch
  // is; without an answer every pending index fails with its error and `content`.
  virtual BatchParse read_batch(const http_util::Json& reply, const ReplyStamp& stamp,
                                std::uint64_t count, std::span<const std::uint64_t> pending,
                                AnalysisParts parts, const std::string& content) const;

 private:
  const provider_config::ProviderConfig& profile_;
  http_util::HttpClient& client_;
  DiscoveredModels* discovered_;
  DialectTraits traits_;
};

}  // namespace orvane::cortex::service::providers::task
