#include "service/providers/volcengine_ark/dialect.h"

#include "service/providers/volcengine_ark/reply.h"
#include "service/providers/volcengine_ark/request.h"

namespace orvane::cortex::service::providers::volcengine_ark {

using http_util::Json;
using provider_config::ProviderConfig;

namespace {

// Ark offers describe and score only and never repairs, so its events carry no attempt; its
// parse-failed event names no request id.
constexpr task::DialectTraits kTraits{
    .log_target = kLogTarget,
    .repairs = {},
    .events = {.parse_failed_request_id = false},
    .request_id_from_header = false,
};

}  // namespace

ArkDialect::ArkDialect(const ProviderConfig& profile, http_util::HttpClient& client)
    // Ark serves no model list, so only the catalogue (or the default) can name the model.
    : Dialect(profile, client, nullptr, kTraits) {}

Json ArkDialect::encode(const task::SingleRequest& request,
                        const std::optional<task::SingleRepair>&) const {
  return responses_request_body(profile(), request.model.slug, task::data_url(request.image),
                                request.schema, request.contract_name,
                                {request.prompt.system, request.prompt.user});
}

std::string ArkDialect::content_excerpt(const Json& reply) const {
  return ark_content_excerpt(reply);
}

image_analysis::ProviderResult<Json> ArkDialect::answer(const Json& reply, std::string_view) const {
  return ark_answer(reply);
}

}  // namespace orvane::cortex::service::providers::volcengine_ark
