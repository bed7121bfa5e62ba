#pragma once

// The Codex OAuth dialect of the shared task flow: the credential is a token profile made
// fresh when the request is sent, the Responses body goes out with the profile's headers and
// its reply is one JSON body or an event stream reduced to the final response; the answer is
// the response's output text. No task repairs, and no text of a call carries the profile's
// tokens. The profile's catalogue is the only source of models: a listed model is reported,
// never remembered.

#include "service/providers/openai_codex_oauth/oauth_settings.h"
#include "service/providers/openai_codex_oauth/token_cache.h"
#include "service/providers/task/dialect.h"

#include <string_view>

namespace orvane::cortex::service::providers::openai_codex_oauth {

inline constexpr std::string_view kLogTarget =
    "orvane_cortex::service::providers::openai_codex_oauth::provider";

// Sent with the model list.
inline constexpr std::string_view kClientVersion = "0.111.0";

// POST of `body` (with "stream" true) to base_url + endpoint; the reply's headers and its
// final JSON value, taken from a JSON body as it stands or reduced from the event stream.
asio::awaitable<image_analysis::ProviderResult<http_util::ProviderReply>> codex_stream_response(
    http_util::HttpClient& client, const provider_config::ProviderConfig& config,
    const CodexTokenProfile& profile, http_util::Json body, runtime::BlockingPool* pool);

class CodexDialect final : public task::Dialect {
 public:
  // `oauth`: the settings the program chose, copied and never changed.
  CodexDialect(const provider_config::ProviderConfig& profile, http_util::HttpClient& client,
               CodexOAuthSettings oauth);

  // The default model's describe entry with the preview only, caption and tags, and the batch.
  orvane::ai::AiCapability capability() const override;
  asio::awaitable<image_analysis::ProviderResult<std::vector<image_analysis::DiscoveredModel>>>
  list_models(std::optional<std::string_view> credential) const override;
  // Each registered token profile holds its cache entry; the entry goes when the last one
  // that names it is revoked.
  void credential_registered(std::string_view secret) const override;
  void credential_revoked(std::string_view secret) const override;
  // The token profiles the cache holds.
  std::size_t cached_profiles() const { return cache_.size(); }

  // The credential is only read when the request is sent.
  image_analysis::ProviderResult<task::CallAuth> authorize(
      std::optional<std::string_view> credential) const override;
  http_util::Json encode(const task::SingleRequest& request,
                         const std::optional<task::SingleRepair>& repair) const override;
  http_util::Json encode_batch(const task::BatchRequest& request,
                               const std::optional<task::BatchRepair>& repair) const override;
  asio::awaitable<image_analysis::ProviderResult<task::SentReply>> send(
      const task::CallAuth& auth, const std::string& model, const http_util::Json& body,
      runtime::BlockingPool* pool) const override;
  // Usage at the profile's pointer (a pointer that finds nothing falls back to "usage"), else
  // at "usage".
  task::ReplyStamp stamp(const http_util::ProviderReply& reply,
                         const std::string& model) const override;
  std::string content_excerpt(const http_util::Json& reply) const override;
  image_analysis::ProviderResult<http_util::Json> answer(
      const http_util::Json& reply, std::string_view contract_name) const override;
  image_analysis::ProviderResult<image_analysis::ImageAnalysis> read_analysis(
      const http_util::Json& answer, const task::ReplyStamp& stamp,
      task::AnalysisParts parts) const override;
  // The whole batch or its first failure, which fails the call.
  task::BatchParse read_batch(const http_util::Json& reply, const task::ReplyStamp& stamp,
                              std::uint64_t count, std::span<const std::uint64_t> pending,
                              task::AnalysisParts parts, const std::string& content) const override;

 private:
  const CodexOAuthSettings oauth_;
  mutable TokenCache cache_;
};

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
