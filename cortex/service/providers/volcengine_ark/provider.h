#pragma once

// The Volcengine Ark Responses driver: describe and score, one request each with the single
// retry of the HTTP layer and no repair request. Combined analysis, batch analysis and the
// model list keep the interface's defaults, so they fail.

#include "service/image_analysis/output_contract.h"
#include "service/image_analysis/prompt_builder.h"
#include "service/providers/http_util/http_client.h"
#include "service/providers/profile/profile_provider.h"
#include "service/providers/task/call_secret.h"
#include "service/providers/volcengine_ark/request.h"

#include <functional>

namespace orvane::cortex::service::providers::volcengine_ark {

class VolcengineArkProvider final : public ProfileProvider {
 public:
  VolcengineArkProvider(ProviderConfig profile, http_util::HttpClientHandle client);

  asio::awaitable<ProviderResult<ImageUnderstanding>> describe_image(
      DescribeImageParams params) override;
  asio::awaitable<ProviderResult<ImageRating>> score_image(ScoreImageParams params) override;

 private:
  // What the two tasks send: the contract and how to build their prompts.
  struct Request {
    std::string_view task;  // "DescribeImage" or "ScoreImage", for the events
    std::string_view image;
    std::string_view model_id;
    std::optional<std::string_view> credential;
    image_analysis::SchemaOptions contract;
    std::string_view contract_name;
    std::function<ProviderResult<image_analysis::BuiltPrompt>()> build_prompt;
  };
  template <typename Result>
  using Parser = ProviderResult<Result> (*)(const ProviderConfig&, const Json& body,
                                            const std::string& model);
  template <typename Result>
  struct Answered {
    Result result;
    std::string content;  // ark_content_excerpt of the reply without the credential, for the log
  };

  // What is ready before the exchange.
  struct Prepared {
    std::string model;
    std::optional<std::string_view> bearer_token;
    Json body;
  };

  // The model, the structured-output and credential gates, the image, contract and prompts.
  ProviderResult<Prepared> prepare(const Request& request) const;

  // One exchange and its answer read; a rejected answer is logged here, failures before it
  // are returned without an event.
  template <typename Result>
  asio::awaitable<ProviderResult<Answered<Result>>> run(Request request, Parser<Result> parse);

  // The answer of a reply read by `parse`, with the parse-failed event when it is refused.
  template <typename Result>
  ProviderResult<Answered<Result>> read_answer(std::string_view task, const std::string& model,
                                               const Json& reply, Parser<Result> parse,
                                               const task::CallSecret& secret) const;

  http_util::HttpClientHandle client_;
};

// The registry's factory for "volcengine_ark_responses".
Expected<ProviderHandle, ProviderError> make_volcengine_ark_provider(ProviderConfig profile);

}  // namespace orvane::cortex::service::providers::volcengine_ark
