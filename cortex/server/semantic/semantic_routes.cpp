#include "server/semantic/semantic_routes.h"

#include "server/handler.h"
#include "server/semantic/semantic_results.h"
#include "server/unless_gone.h"

#include <type_traits>

#include <utility>

namespace orvane::cortex::server::semantic {
namespace {

// A handler that waits (for the model, an encoder or a job slot) is raced with its client's
// departure: a call whose client leaves gives up its waits at once.
template <typename Request, typename Response, auto Handler>
MethodRoute semantic_method(std::string name, const std::shared_ptr<SemanticServer>& server,
                            const asio::any_io_executor& executor) {
  if constexpr (std::is_invocable_v<decltype(Handler), SemanticServer&, Request, ClientGone>) {
    return handler_route<Request, Response>(
        std::move(name), executor,
        [server](Request request, ClientGone gone) {
          auto call = ((*server).*Handler)(std::move(request), gone);
          return unless_gone(std::move(call), std::move(gone));
        },
        kSemanticLogTarget);
  } else {
    return handler_route<Request, Response>(
        std::move(name), executor,
        [server](Request request) { return ((*server).*Handler)(std::move(request)); },
        kSemanticLogTarget);
  }
}

// EmbedImage is checked and queued on the thread that delivered the request and answered from
// the thread that ran its batch: no task of its own, so no runtime thread is woken per call.
MethodRoute embed_image_method(const std::shared_ptr<SemanticServer>& server,
                               const asio::any_io_executor& executor) {
  using ::semantic::EmbeddingResponse;
  using ::semantic::EmbedImageRequest;
  return handler_route<EmbedImageRequest, EmbeddingResponse>(
      "EmbedImage", executor,
      [server, executor](EmbedImageRequest request, AnswerSink<EmbeddingResponse> answer) {
        server->start_embed_image(std::move(request), std::move(answer), executor);
      },
      kSemanticLogTarget);
}

}  // namespace

ServiceRoutes semantic_routes(std::shared_ptr<SemanticServer> server,
                              const asio::any_io_executor& executor,
                              std::size_t max_message_bytes) {
  using namespace ::semantic;
  using S = SemanticServer;
  ServiceRoutes routes{"semantic.SemanticService", {max_message_bytes, max_message_bytes}, {}};
  auto& m = routes.methods;
  m.push_back(semantic_method<PingRequest, PingResponse, &S::ping>("Ping", server, executor));
  m.push_back(semantic_method<EmbedTextRequest, EmbeddingResponse, &S::embed_text>(
      "EmbedText", server, executor));
  m.push_back(embed_image_method(server, executor));
  m.push_back(semantic_method<EmbedTextBatchRequest, EmbeddingBatchResponse, &S::embed_text_batch>(
      "EmbedTextBatch", server, executor));
  m.push_back(
      semantic_method<EmbedImageBatchRequest, EmbeddingBatchResponse, &S::embed_image_batch>(
          "EmbedImageBatch", server, executor));
  m.push_back(semantic_method<EmbedTextRequestV2, EmbeddingResponseV2, &S::embed_text_v2>(
      "EmbedTextV2", server, executor));
  m.push_back(semantic_method<EmbedImageRequestV2, EmbeddingResponseV2, &S::embed_image_v2>(
      "EmbedImageV2", server, executor));
  m.push_back(
      semantic_method<EmbedTextBatchRequestV2, EmbeddingBatchResponseV2, &S::embed_text_batch_v2>(
          "EmbedTextBatchV2", server, executor));
  m.push_back(
      semantic_method<EmbedImageBatchRequestV2, EmbeddingBatchResponseV2, &S::embed_image_batch_v2>(
          "EmbedImageBatchV2", server, executor));
  m.push_back(semantic_method<GetModelInfoRequest, GetModelInfoResponse, &S::get_model_info>(
      "GetModelInfo", server, executor));
  m.push_back(
      semantic_method<GetRuntimeStatusRequest, GetRuntimeStatusResponse, &S::get_runtime_status>(
          "GetRuntimeStatus", server, executor));
  return routes;
}

}  // namespace orvane::cortex::server::semantic
