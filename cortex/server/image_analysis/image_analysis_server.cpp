/*
 * Turns image-analysis requests into provider calls and their results into answers. The
 * single-image handlers give one shared pipeline their own way to start the operation, judge its
 * result and fill the response; the batch and model-list handlers write out similar steps
 * themselves. A CallSteps object lives through each call and carries its request header,
 * credential and recorded failure from step to step. The provider must be found first and the
 * credential resolved before an operation starts. Malformed input ends a call with a gRPC status,
 * later failures with a response header.
 */
#include "server/image_analysis/image_analysis_server.h"

#include "server/image_analysis/result_messages.h"

#include <string>
#include <utility>
#include <vector>

namespace orvane::cortex::server::image_analysis {

namespace {

namespace ai = orvane::ai;

// Both texts are handed to `settle`, so a caller can tell which kind of provider call ran out of
// time.
constexpr std::string_view kProviderTimeout = "provider call did not complete within the timeout";
constexpr std::string_view kModelListTimeout =
    "model-list call did not complete within the timeout";

// Returning this from a handler replaces the whole response, so the client gets no response header
// with it.
grpc::Status invalid_argument(const char* message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, message);
}

// Null keeps an absent header distinct from one that is present but empty. The pointer leads into
// the request, which must outlive its use.
template <typename Request>
const ai::AiRequestHeader* header_of(const Request& request) {
  return request.has_header() ? &request.header() : nullptr;
}

// Every answer of a single-image call echoes the rendition and the prompt profile id.
template <typename Response, typename Request>
Response echoing(const Request& request) {
  Response response;
  // Copied only when present, because `mutable_rendition` alone would make an absent field appear
  // set in the answer.
  if (request.has_rendition()) *response.mutable_rendition() = request.rendition();
  response.set_prompt_profile_id(request.prompt_profile_id());
  return response;
}

// Call it only after a step of `call` has recorded a failure, since the recorded header is
// dereferenced unchecked. Fields already echoed into the response are kept.
template <typename Response>
Response failed(Response response, const CallSteps& call) {
  *response.mutable_header() = *call.failed();
  return response;
}

// The provider, once its payload limit and credential are satisfied; null when the call has
// been answered.
template <typename Request>
service::image_analysis::ProviderHandle ready_provider(CallSteps& call, const Request& request) {
  // A failed lookup leaves its failure in `call`, where the caller picks it up through `failed`.
  // The same holds for the two other null returns below.
  auto provider = call.find_provider(request.provider_id(), request.model_id());
  if (!provider) return nullptr;
  const std::uint64_t limit = provider->max_image_bytes();
  const std::uint64_t length = request.image_bytes().size();
  // A limit of 0 means no limit, and an image of exactly the limit passes: with a limit of 1000,
  // 1000 bytes go on and 1001 are refused.
  if (limit != 0 && length > limit) {
    call.fail(payload_failure("image payload", length, limit), provider->provider_id(),
              request.model_id());
    return nullptr;
  }
  // The credential comes after the size test, so an oversized image is reported as such even when
  // the credential could not be resolved either.
  if (!call.resolve_credential(*provider, request.model_id())) return nullptr;
  return provider;
}

// The pipeline of DescribeImage, ScoreImage and AnalyzeImage: input checks (`refusal` is the
// call's own, if any), provider, payload limit and credential, then the operation that `start`
// begins, raced against a cancel and the deadline. A result that fails `acceptable` is a
// schema failure; one that passes is put into the response by `fill`.
template <typename Response, typename Request, typename Start, typename Acceptable, typename Fill>
asio::awaitable<Answer<Response>> single_image_call(const ServiceState& state,
                                                    std::string_view received,
                                                    const Request& request, const char* refusal,
                                                    Start start, Acceptable acceptable, Fill fill) {
  CallSteps call(state, received, header_of(request));
  // The image test comes before the call's own refusal, so a request with both faults hears about
  // the image.
  if (request.image_bytes().empty()) co_return invalid_argument("image_bytes must not be empty");
  if (refusal != nullptr) co_return invalid_argument(refusal);
  auto response = echoing<Response>(request);
  auto provider = ready_provider(call, request);
  if (!provider) co_return failed(std::move(response), call);
  const std::string_view provider_id = provider->provider_id();
  // The credential may be read here because `ready_provider` returns a provider only once it has
  // been resolved.
  auto operation = start(*provider, call.credential());
  auto settling =
      call.settle(std::move(operation), provider_id, request.model_id(), true, kProviderTimeout);
  auto settled = co_await std::move(settling);
  // `settled.failure` is already a complete response header, so it is copied as it is instead of
  // going through `failed`.
  if (!settled.value) {
    *response.mutable_header() = settled.failure;
    co_return response;
  }
  const auto& result = *settled.value;
  if (!acceptable(result)) {
    // The provider has run by now, so the failure names the model it reported and the time it
    // took. Failures before the start name the requested model instead.
    call.fail_at(schema_failure(), provider_id, result.model, settled.elapsed_ms);
    co_return failed(std::move(response), call);
  }
  *response.mutable_header() = call.succeed(provider_id, result.model, settled.elapsed_ms);
  // Reached by acceptable results alone: a rejected one leaves only the header and the echoed
  // fields in the response.
  fill(response, result);
  co_return response;
}

}  // namespace

namespace {

// The fields every provider call carries, read from any of the image-analysis requests; a
// request without a rubric or severity leaves them empty.
template <typename Request>
service::image_analysis::ProviderCallParams call_fields(const Request& request,
                                                        std::optional<std::string_view> credential,
                                                        runtime::BlockingPool* blocking_pool) {
  service::image_analysis::ProviderCallParams fields;
  fields.model_id = request.model_id();
  fields.prompt_profile_id = request.prompt_profile_id();
  // Decided at compile time for each request type. Only `rubric_id` is tested, so a request type
  // that has it must have `rating_severity` too, or this will not compile.
  if constexpr (requires { request.rubric_id(); }) {
    fields.rubric_id = request.rubric_id();
    fields.rating_severity = request.rating_severity();
  }
  fields.output_language = request.output_language();
  fields.credential = credential;
  fields.blocking_pool = blocking_pool;
  return fields;
}

}  // namespace

// The pool is taken by reference and kept as a plain pointer, so it must outlive the server and
// the calls still running on it.
ImageAnalysisServer::ImageAnalysisServer(
    std::shared_ptr<const service::image_analysis::ProviderMap> providers,
    std::shared_ptr<service::ai_runtime::CredentialVault> vault,
    std::shared_ptr<service::ai_runtime::CancellationRegistry> registry,
    runtime::BlockingPool& blocking_pool)
    : state_{std::move(providers), std::move(vault), std::move(registry), &blocking_pool} {}

asio::awaitable<Answer<ai::DescribeImageResponse>> ImageAnalysisServer::handle_describe_image(
    ai::DescribeImageRequest request) const {
  // The lambda and the pipeline both refer to `request`. It was taken by value and so lives in
  // this coroutine's frame, which lasts until the pipeline has ended.
  auto call = single_image_call<ai::DescribeImageResponse>(
      state_, "received DescribeImage request", request, nullptr,
      [this, &request](service::image_analysis::ImageAnalysisProvider& provider,
                       std::optional<std::string_view> credential) {
        return provider.describe_image(
            {call_fields(request, credential, state_.blocking_pool), request.image_bytes()});
      },
      understanding_acceptable,
      [](ai::DescribeImageResponse& out,
         const service::image_analysis::ImageUnderstanding& understanding) {
        *out.mutable_result() = understanding_to_proto(understanding);
        fill_usage_and_id(out, understanding.usage, understanding.provider_request_id);
      });
  // An asio awaitable starts lazily: the pipeline begins to run here, not where `call` was made.
  co_return co_await std::move(call);
}

asio::awaitable<Answer<ai::ScoreImageResponse>> ImageAnalysisServer::handle_score_image(
    ai::ScoreImageRequest request) const {
  auto call = single_image_call<ai::ScoreImageResponse>(
      state_, "received ScoreImage request", request, nullptr,
      [this, &request](service::image_analysis::ImageAnalysisProvider& provider,
                       std::optional<std::string_view> credential) {
        // The values are matched to the parameter struct by position, the common fields first.
        return provider.score_image({call_fields(request, credential, state_.blocking_pool),
                                     request.image_bytes(), request.camera_context(),
                                     request.include_rating_reasons()});
      },
      rating_acceptable,
      [](ai::ScoreImageResponse& out, const service::image_analysis::ImageRating& rating) {
        *out.mutable_result() = rating_to_proto(rating);
        fill_usage_and_id(out, rating.usage, rating.provider_request_id);
      });
  co_return co_await std::move(call);
}

asio::awaitable<Answer<ai::AnalyzeImageResponse>> ImageAnalysisServer::handle_analyze_image(
    ai::AnalyzeImageRequest request) const {
  // Rating reasons alone do not count as an output: with understanding and rating both false and
  // reasons true, the request is still refused.
  const bool no_output = !request.include_understanding() && !request.include_rating();
  auto call = single_image_call<ai::AnalyzeImageResponse>(
      state_, "received AnalyzeImage request", request,
      no_output ? "at least one analysis output must be requested" : nullptr,
      [this, &request](service::image_analysis::ImageAnalysisProvider& provider,
                       std::optional<std::string_view> credential) {
        // Three flags stand side by side and are matched by position, so swapping two of them
        // would compile and silently ask for the wrong output.
        return provider.analyze_image({call_fields(request, credential, state_.blocking_pool),
                                       request.image_bytes(), request.camera_context(),
                                       request.include_understanding(), request.include_rating(),
                                       request.include_rating_reasons()});
      },
      analysis_acceptable,
      [](ai::AnalyzeImageResponse& out, const service::image_analysis::ImageAnalysis& analysis) {
        fill_analysis(out, analysis);
      });
  co_return co_await std::move(call);
}

asio::awaitable<Answer<ai::BatchAnalyzeImageResponse>>
ImageAnalysisServer::handle_batch_analyze_image(ai::BatchAnalyzeImageRequest request) const {
  CallSteps call(state_, "received BatchAnalyzeImage request", header_of(request));
  if (request.items().empty()) co_return invalid_argument("items must not be empty");
  if (!request.include_understanding() && !request.include_rating()) {
    co_return invalid_argument("at least one batch output must be requested");
  }
  // One empty image refuses the whole batch, before a provider is looked up.
  for (const auto& item : request.items()) {
    if (item.image_bytes().empty())
      co_return invalid_argument("batch item image_bytes must not be empty");
  }
  ai::BatchAnalyzeImageResponse response;
  auto provider = call.find_provider(request.provider_id(), request.model_id());
  if (!provider) co_return failed(std::move(response), call);
  const std::string_view provider_id = provider->provider_id();
  // The limit applies to each item, not to their sum. With a limit of 1000, items of 800 and 900
  // bytes pass although they make 1700 together.
  if (const std::uint64_t limit = provider->max_image_bytes(); limit != 0) {
    for (int i = 0; i < request.items_size(); ++i) {
      const std::uint64_t length = request.items(i).image_bytes().size();
      if (length <= limit) continue;
      // The index in the message counts from 0, and the first oversized item ends the batch: 1200
      // bytes in the third item give "batch item 2 image payload is 1200 bytes; provider limit is
      // 1000 bytes".
      call.fail(
          payload_failure("batch item " + std::to_string(i) + " image payload", length, limit),
          provider_id, request.model_id());
      co_return failed(std::move(response), call);
    }
  }
  if (!call.resolve_credential(*provider, request.model_id()))
    co_return failed(std::move(response), call);

  // Inputs keep the order of the request's items, which is what lets a result be matched to its
  // item by index later.
  std::vector<service::image_analysis::BatchImageInput> inputs;
  inputs.reserve(request.items_size());
  for (const auto& item : request.items())
    inputs.push_back({item.image_bytes(), item.camera_context()});
  auto operation =
      provider->batch_analyze_images({call_fields(request, call.credential(), state_.blocking_pool),
                                      inputs, request.include_understanding(),
                                      request.include_rating(), request.include_rating_reasons()});
  auto settling =
      call.settle(std::move(operation), provider_id, request.model_id(), true, kProviderTimeout);
  Settled<service::image_analysis::BatchImageAnalysis> settled = co_await std::move(settling);
  if (!settled.value) {
    *response.mutable_header() = settled.failure;
    co_return response;
  }
  const service::image_analysis::BatchImageAnalysis& batch = *settled.value;
  // Results carry no other link to their items than position, so a different count makes the whole
  // batch unusable. With 3 items and 2 results, the loop below would read past the end at index 2.
  if (batch.results.size() != inputs.size()) {
    const auto miscount = service::image_analysis::ProviderError::invalid_response(
        "provider returned " + std::to_string(batch.results.size()) + " batch results for " +
        std::to_string(inputs.size()) + " request items");
    call.fail_at(service::image_analysis::provider_error_status(miscount), provider_id, batch.model,
                 settled.elapsed_ms);
    co_return failed(std::move(response), call);
  }

  for (int i = 0; i < request.items_size(); ++i) {
    const auto& item = request.items(i);
    const service::image_analysis::ImageAnalysis& result =
        batch.results[static_cast<std::size_t>(i)];
    auto& out = *response.add_items();
    // A copy of the call's header in which only the request id is replaced, so every item keeps
    // the call's task id. An item without an id is answered with an empty one, not the call's.
    ai::AiRequestHeader item_header = call.header();
    item_header.set_request_id(item.request_id());
    // Items are judged one by one. If the second of three is unacceptable, it alone gets a schema
    // failure, the other two keep their results and the response's own header still reports
    // success. Each item shows the elapsed time of the whole batch, not a share of it.
    if (analysis_acceptable(result)) {
      *out.mutable_header() =
          success_header(item_header, provider_id, result.model, settled.elapsed_ms);
      fill_analysis(out, result);
    } else {
      *out.mutable_header() =
          call.reject(item_header, schema_failure(), provider_id, result.model, settled.elapsed_ms);
    }
    // Echoed for rejected items as well, after either branch.
    if (item.has_rendition()) *out.mutable_rendition() = item.rendition();
    out.set_prompt_profile_id(request.prompt_profile_id());
  }
  *response.mutable_header() = call.succeed(provider_id, batch.model, settled.elapsed_ms);
  co_return response;
}

asio::awaitable<Answer<ai::ListModelsResponse>> ImageAnalysisServer::handle_list_models(
    ai::ListModelsRequest request) const {
  CallSteps call(state_, "received ListModels request", header_of(request));
  ai::ListModelsResponse response;
  // The request names no model, so the model id is empty here and in the steps that follow.
  auto provider = call.find_provider(request.provider_id(), "");
  // The order matters: the credential step dereferences the provider, and the short circuit skips
  // it when none was found. Either failure is recorded in `call`.
  if (!provider || !call.resolve_credential(*provider, ""))
    co_return failed(std::move(response), call);
  const std::string_view provider_id = provider->provider_id();
  auto operation = provider->list_models(call.credential());
  auto settling = call.settle(std::move(operation), provider_id, "", false, kModelListTimeout);
  Settled<std::vector<service::image_analysis::DiscoveredModel>> settled =
      co_await std::move(settling);
  if (!settled.value) {
    *response.mutable_header() = settled.failure;
    co_return response;
  }
  *response.mutable_header() = call.succeed(provider_id, "", settled.elapsed_ms);
  // The models are moved out of `settled`, so nothing may read its value after this loop.
  for (auto& model : *settled.value) *response.add_models() = std::move(model);
  co_return response;
}

}  // namespace orvane::cortex::server::image_analysis
