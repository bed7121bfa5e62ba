#pragma once

// The request side of the Codex driver: the two headers a token profile gives, and the
// Responses bodies of one image and of a batch, the answer's contract as a json_schema text
// format.

#include "service/provider_config/provider_config.h"
#include "service/providers/http_util/excerpts.h"
#include "service/providers/http_util/exchange.h"
#include "service/providers/openai_codex_oauth/token_profile.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::openai_codex_oauth {

struct CodexPrompt {
  std::string system;
  std::string user;
};

// The format the answer must take: the strict schema under its name.
struct CodexSchema {
  const http_util::Json& schema;
  std::string_view name;
  bool strict;
};

// "chatgpt-account-id" and "OpenAI-Beta".
http_util::HeaderList codex_request_headers(const CodexTokenProfile& profile);

http_util::Json codex_request_body(std::string_view model,
                                   const std::optional<provider_config::ModelConfig>& entry,
                                   std::string_view image_url, const CodexSchema& schema,
                                   const CodexPrompt& prompt);

// Every image after an "Image index <i>:" text part, in item order.
http_util::Json codex_batch_request_body(std::string_view model,
                                         std::span<const std::string> image_urls,
                                         const http_util::Json& schema, bool strict,
                                         const CodexPrompt& prompt);

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
