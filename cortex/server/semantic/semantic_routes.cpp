/*
 * Builds the table that binds the gRPC method names of the semantic service to SemanticServer
 * members. Most entries go through semantic_method, which routes a coroutine member; EmbedImage
 * alone goes through a callback that the server answers later. Both kinds share one server, one
 * executor and one log target.
 */
#include "server/semantic/semantic_routes.h"

#include "server/handler.h"
#include "server/semantic/semantic_results.h"

#include <utility>

namespace orvane::cortex::server::semantic {
namespace {

// Handler is a member pointer fixed at compile time, so each method gets its own instantiation.
// The message types are spelled out at each use because no argument lets them be deduced.
template <typename Request, typename Response, auto Handler>
MethodRoute semantic_method(std::string name, const std::shared_ptr<SemanticServer>& server,
                            const asio::any_io_executor& executor) {
  return member_route<Request, Response, Handler>(std::move(name), server, executor,
                                                  kSemanticLogTarget);
}

// EmbedImage is checked and queued on the thread that delivered the request and answered from
// the thread that ran its batch: no task of its own, so no runtime thread is woken per call. Its
// image is dropped from its batch when its client has left by the time the batch runs.
MethodRoute embed_image_method(const std::shared_ptr<SemanticServer>& server,
                               const asio::any_io_executor& executor) {
  using ::semantic::EmbeddingResponse;
  using ::semantic::EmbedImageRequest;
  // The lambda holds its own shared_ptr copy, so the server lives at least as long as this
  // handler.
  return handler_route<EmbedImageRequest, EmbeddingResponse>(
      "EmbedImage", executor,
      [server](EmbedImageRequest request, ClientGone gone, AnswerSink<EmbeddingResponse> answer) {
        // Nothing is returned here: the result travels only through `answer`, which may already
        // have been called when this returns, as for a refused request. The request is moved so
        // that the image bytes need not be copied.
        server->start_embed_image(std::move(request), std::move(gone), std::move(answer));
      },
      kSemanticLogTarget);
}

}  // namespace

ServiceRoutes semantic_routes(std::shared_ptr<SemanticServer> server,
                              const asio::any_io_executor& executor,
                              std::size_t max_message_bytes) {
  using namespace ::semantic;
  using S = SemanticServer;
  // Service and method names together form the gRPC path, as in
  // /semantic.SemanticService/EmbedText, so they must match the proto spelling or clients' calls
  // find no method. Both message limits take the same value.
  ServiceRoutes routes{"semantic.SemanticService", {max_message_bytes, max_message_bytes}, {}};
  auto& m = routes.methods;
  // ping takes only the request, while embed_text also takes a ClientGone; the same helper serves
  // both forms.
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
  // Unlike EmbedImage, the V2 form is routed as a coroutine, since it awaits the model's readiness
  // before the V1 work starts and then wraps that answer.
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
