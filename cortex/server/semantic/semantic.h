#pragma once

// semantic.SemanticService: text and image embeddings, single and batched, in a V1 form
// without AI headers and a V2 form with them, the active model's description and the
// engine's runtime status. Model work never runs on the caller's thread: each handler hands
// it to the blocking pool (EmbedImage to the image batch worker) and completes when it is
// done. Before a job goes to the pool, the call awaits the model's one shared preparation,
// the lock of the encoder it runs on and one of the service's job slots, none of them on a
// thread; a call whose client leaves gives up its waits (the routes race every call with its
// client's departure), and a job whose call has ended before a thread takes it up is not run.
// EmbedImage's batches wait the same way, and an image whose client leaves gives back its place
// and its pixels at once and is not embedded; the images waiting are bounded (ImageQueueRoom),
// and a call past the bound is answered at once with status 8, "image queue is full: ...".
// A text call's texts are tokenized in a job of their own first, which takes a job slot by its
// cost but no encoder lock: the lock covers the model run only.

#include "runtime/blocking_pool.h"
#include "runtime/job_slots.h"
#include "semantic.pb.h"
#include "server/client_gone.h"
#include "server/handler.h"
#include "server/semantic/image_batch_worker.h"
#include "service/embedding/embedding.h"

#include <grpcpp/support/status.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvane::cortex::server::semantic {

// The service's share of the blocking pool: model jobs in flight at once; the calls beyond it
// wait for a slot without a thread.
inline constexpr std::size_t kSemanticJobsInFlight = 8;

// A text call's tokenizing costs by its bytes: each kTextBytesPerKeptSlot of them keeps one
// more of the service's job slots free for cheaper work while it runs (runtime::JobSlots), up to
// all but kLongTextPreparationsInFlight. So costly texts never hold every slot, whatever their
// size, the costlier they are the fewer tokenize at once (calls of kLongTextBytes or more at most
// kLongTextPreparationsInFlight), and short texts and images find a slot at once. The calls that
// wait for their share wait without a thread.
inline constexpr std::size_t kTextBytesPerKeptSlot = std::size_t{16} << 10;
inline constexpr std::size_t kLongTextPreparationsInFlight = 2;
inline constexpr std::size_t kLongTextBytes =
    kTextBytesPerKeptSlot * (kSemanticJobsInFlight - kLongTextPreparationsInFlight);

// The job slots that tokenizing `bytes` of text keeps for cheaper work.
constexpr std::size_t kept_slots_for_text(std::size_t bytes) {
  const std::size_t most = kSemanticJobsInFlight - kLongTextPreparationsInFlight;
  return bytes / kTextBytesPerKeptSlot < most ? bytes / kTextBytesPerKeptSlot : most;
}

// What a text call's embedding step gives, or why its blocking work failed.
template <typename Embed>
using TextJobResult =
    base::Expected<std::invoke_result_t<Embed&, const service::embedding::PreparedTexts&>,
                   std::string>;

class SemanticServer {
 public:
  SemanticServer(std::shared_ptr<service::embedding::SemanticEngine> engine, std::size_t batch_cap,
                 semantic::ImageJobSender batch_sender, std::chrono::milliseconds batch_wait,
                 runtime::BlockingPool& pool,
                 std::shared_ptr<semantic::ImageBatchRunner> batch_runner);

  asio::awaitable<Answer<::semantic::PingResponse>> ping(::semantic::PingRequest request);
  asio::awaitable<Answer<::semantic::EmbeddingResponse>> embed_text(
      ::semantic::EmbedTextRequest request, ClientGone gone = {});
  asio::awaitable<Answer<::semantic::EmbeddingResponse>> embed_image(
      ::semantic::EmbedImageRequest request, ClientGone gone = {});
  // EmbedImage without a task of its own: the request is checked and queued on the calling
  // thread, and `answer` is called once, on the thread that has the answer (the caller's for
  // a refused request or a full queue, the blocking pool's once the batch has run). `gone`
  // is the call's client-gone signal: once it is signalled the image is not embedded. The
  // coroutine above runs the same steps.
  void start_embed_image(::semantic::EmbedImageRequest request, ClientGone gone,
                         semantic::ImageAnswer answer);
  asio::awaitable<Answer<::semantic::EmbeddingBatchResponse>> embed_text_batch(
      ::semantic::EmbedTextBatchRequest request, ClientGone gone = {});
  asio::awaitable<Answer<::semantic::EmbeddingBatchResponse>> embed_image_batch(
      ::semantic::EmbedImageBatchRequest request, ClientGone gone = {});
  asio::awaitable<Answer<::semantic::EmbeddingResponseV2>> embed_text_v2(
      ::semantic::EmbedTextRequestV2 request, ClientGone gone = {});
  asio::awaitable<Answer<::semantic::EmbeddingResponseV2>> embed_image_v2(
      ::semantic::EmbedImageRequestV2 request, ClientGone gone = {});
  asio::awaitable<Answer<::semantic::EmbeddingBatchResponseV2>> embed_text_batch_v2(
      ::semantic::EmbedTextBatchRequestV2 request, ClientGone gone = {});
  asio::awaitable<Answer<::semantic::EmbeddingBatchResponseV2>> embed_image_batch_v2(
      ::semantic::EmbedImageBatchRequestV2 request, ClientGone gone = {});
  asio::awaitable<Answer<::semantic::GetModelInfoResponse>> get_model_info(
      ::semantic::GetModelInfoRequest request, ClientGone gone = {});
  // Never prepares the model. The residency report is the encoders' snapshot, which waits for
  // no encoder in use; it is read in a short job on the blocking pool (outside the service's
  // job slots, so it never queues behind model work); should that job fail, it is logged and
  // the report is answered without it.
  asio::awaitable<Answer<::semantic::GetRuntimeStatusResponse>> get_runtime_status(
      ::semantic::GetRuntimeStatusRequest request);

 private:
  // The V1 calls on behalf of `method`, the gRPC method whose call they answer (the V2 calls
  // run them too): a blocking job that fails is logged as that method's, at the service's
  // target, and answered with the call's own text as before. `method` is a static text.
  asio::awaitable<Answer<::semantic::EmbeddingResponse>> embed_text_as(
      ::semantic::EmbedTextRequest request, std::string_view method, ClientGone gone);
  asio::awaitable<Answer<::semantic::EmbeddingResponse>> embed_image_as(
      ::semantic::EmbedImageRequest request, std::string_view method, ClientGone gone);
  void start_embed_image_as(::semantic::EmbedImageRequest request, ClientGone gone,
                            semantic::ImageAnswer answer, std::string_view method);
  asio::awaitable<Answer<::semantic::EmbeddingBatchResponse>> embed_text_batch_as(
      ::semantic::EmbedTextBatchRequest request, std::string_view method, ClientGone gone);
  asio::awaitable<Answer<::semantic::EmbeddingBatchResponse>> embed_image_batch_as(
      ::semantic::EmbedImageBatchRequest request, std::string_view method, ClientGone gone);

  // Ready, or why the model cannot embed, or the status of a readiness job that failed.
  struct Readiness;
  asio::awaitable<Readiness> prepare_model(std::string_view method);
  // `job` on the pool once the model is prepared, the encoder of `use` (if any) is held and a
  // job slot is free (keeping `kept` others free for cheaper work); the hold is entered on the
  // job's thread. Not run when `gone` has been signalled by the time a thread takes it up.
  template <typename Job>
  asio::awaitable<runtime::BlockingResult<Job>> run_model_job(
      std::optional<service::embedding::EncoderUse> use, Job job, ClientGone gone,
      std::size_t kept = 0);
  // A text call's work: its texts prepared (tokenized) in a job that takes no encoder lock,
  // then `embed` on them in a job under the text encoder's lock.
  template <typename Embed>
  asio::awaitable<TextJobResult<Embed>> run_text_job(std::vector<std::string> texts, Embed embed,
                                                     ClientGone gone);
  // Readiness first (the not-ready answer when the model cannot embed), then the V1 call
  // that `run_v1` starts, its answer wrapped with the success header.
  template <typename V2Response, typename RunV1>
  asio::awaitable<Answer<V2Response>> run_v2(std::string_view method,
                                             orvane::ai::AiRequestHeader header, RunV1 run_v1);

  const std::shared_ptr<service::embedding::SemanticEngine> engine_;
  const std::size_t batch_cap_;
  semantic::ImageJobSender batch_sender_;
  const std::chrono::milliseconds batch_wait_;
  runtime::BlockingPool& pool_;
  // Where EmbedImage hands its batch when every batch is one job (the worker is passed over);
  // its job slots are the service's.
  const std::shared_ptr<semantic::ImageBatchRunner> batch_runner_;
  const std::chrono::steady_clock::time_point started_at_;
  // The service's share of the pool, shared with the image batches' runner.
  const runtime::JobSlots jobs_;
  const semantic::ImageQueueRoom image_room_;
};

// Creates the image channel, starts the image batch worker on `executor` (nothing keeps its
// handle) and returns the server that feeds it. `batch_cap` is at least 1.
std::shared_ptr<SemanticServer> spawn_image_batch_worker(
    const asio::any_io_executor& executor, runtime::BlockingPool& pool,
    std::shared_ptr<service::embedding::SemanticEngine> engine, std::uint64_t batch_cap,
    std::chrono::milliseconds batch_wait);

}  // namespace orvane::cortex::server::semantic
