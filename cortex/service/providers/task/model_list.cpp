/*
 * Fetches one page of a model list in three steps, request, JSON body and model parsing, and
 * returns the first error met. The request is held by value across the waits, but its pointers,
 * token and labels are borrowed and must outlive the call.
 */
#include "service/providers/task/model_list.h"

#include "service/providers/http_util/body_reading.h"
#include "service/providers/http_util/exchange.h"
#include "service/providers/http_util/reply_fields.h"

namespace orvane::cortex::service::providers::task {

asio::awaitable<image_analysis::ProviderResult<ModelPage>> fetch_model_page(
    http_util::HttpClient& client, ModelListRequest request) {
  auto sending = http_util::list_models_with_retry(
      client, std::move(request.url), std::move(request.headers), request.bearer_token, 1);
  auto response = co_await std::move(sending);
  if (!response.ok()) co_return response.error();
  auto reading = http_util::read_json_body(std::move(response.value()));
  auto reply = co_await std::move(reading);
  if (!reply.ok()) co_return reply.error();
  auto models =
      http_util::parse_discovered_models(reply.value().json, request.pointers, request.provider_id,
                                         request.label, reply.value().secrets);
  if (!models.ok()) co_return models.error();
  // The body is moved out only now, since the parsing above still reads it.
  co_return ModelPage{std::move(reply.value().json), std::move(models.value())};
}

}  // namespace orvane::cortex::service::providers::task
