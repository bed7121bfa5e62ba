#pragma once

// The request side of the Anthropic Messages driver: how the credential travels (bearer token
// or "x-api-key"), the ordered header list, the URL, and the two Messages bodies (one image,
// several images) that force one tool call whose input schema is the task's output contract,
// with the repair block a second attempt appends.

#include "service/image_analysis/prompt_builder.h"
#include "service/provider_config/provider_config.h"
#include "service/providers/http_util/exchange.h"
#include "service/providers/task/batch_items.h"
#include "service/providers/task/dialect.h"
#include "service/providers/task/upload_image.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::cortex::service::providers::anthropic_messages {

inline constexpr std::string_view kBatchToolName = "orvane_image_analysis_batch";

using Header = std::pair<std::string, std::string>;

// At most one of the two is set.
struct AuthParts {
  std::optional<std::string_view> bearer_token;
  std::optional<Header> extra_header;
};

// "bearer": the credential as the token; "api_key_header": the credential as "x-api-key";
// "none": nothing. Only the credential's presence is checked.
image_analysis::ProviderResult<AuthParts> auth_headers(std::string_view auth_type,
                                                       std::optional<std::string_view> credential);

// The credential's form and the headers; Upstream when a header value or the token holds a
// control character.
image_analysis::ProviderResult<task::CallAuth> anthropic_auth(
    const provider_config::ProviderConfig& profile, std::optional<std::string_view> credential);

// "anthropic-version" first, the profile's attribution headers, the extra header last.
http_util::HeaderList anthropic_request_headers(const provider_config::ProviderConfig& profile,
                                                const std::optional<Header>& extra_header);

// base_url immediately followed by endpoint.
std::string request_url(const provider_config::ProviderConfig& profile);

std::string single_repair_text(const image_analysis::ProviderError& previous);
std::string batch_repair_text(std::span<const task::BatchItemFailure> failures);

// With `previous`, the repair block quoting that failure follows the prompt.
http_util::Json anthropic_request_body(
    const provider_config::ProviderConfig& profile, std::string_view model,
    const task::UploadImage& image, const http_util::Json& schema, std::string_view tool_name,
    const image_analysis::BuiltPrompt& prompt,
    const std::optional<image_analysis::ProviderError>& previous);

// Every image after its index label; with failures, the batch repair block last.
http_util::Json anthropic_batch_request_body(const provider_config::ProviderConfig& profile,
                                             std::string_view model,
                                             std::span<const task::UploadImage> images,
                                             const http_util::Json& schema,
                                             const image_analysis::BuiltPrompt& prompt,
                                             std::span<const task::BatchItemFailure> failures);

}  // namespace orvane::cortex::service::providers::anthropic_messages
