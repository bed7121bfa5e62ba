/*
 * Answers the calls that embed texts and images, alone or in batches, and those that report on the
 * model and the service, all over one shared engine. Requests are checked on the call's coroutine,
 * and the blocking model work goes to the pool through run_model_job, which text calls use twice:
 * to tokenize, then to run the encoder. A single image takes another way: it needs a place in the
 * image room, then travels as a job with its own reply, through the batch worker or straight to
 * the batch runner. The V2 calls first await the model's preparation, then run the V1 method and
 * wrap its answer in a header. spawn_image_batch_worker builds the runner, the worker and the
 * server, which must agree on the batch cap and wait.
 */
#include "server/semantic/semantic.h"
#include "base/unicode_text.h"

#include "base/text_format.h"
#include "logging/logging.h"
#include "runtime/bounded_channel.h"
#include "runtime/oneshot.h"
#include "server/handler_failure.h"
#include "server/semantic/rgba8_image.h"
#include "server/semantic/semantic_results.h"
#include "server/unless_gone.h"
#include "service/embedding/encoder_residency.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace orvane::cortex::server::semantic {
namespace {

using service::embedding::Embedding;
using service::embedding::SemanticEngine;

// Stands in when the engine is unavailable but gives no reason of its own.
constexpr std::string_view kUnavailable = "semantic model is unavailable";
// The job's error text is appended directly, so the trailing colon and space belong to the
// message.
constexpr std::string_view kTextBatchTaskFailed = "text batch embedding task failed: ";
constexpr std::string_view kImageBatchTaskFailed = "image batch embedding task failed: ";

// A V2 call that finds the model ready logs two such lines, its own and that of the V1 method it
// runs: "EmbedTextV2", then "EmbedText".
void log_received(std::string_view method) {
  logging::info(kSemanticLogTarget,
                "[SemanticService]: received " + std::string(method) + " request");
}

grpc::Status invalid_argument(std::string message) {
  return {grpc::StatusCode::INVALID_ARGUMENT, std::move(message)};
}

grpc::Status internal(std::string message) {
  return {grpc::StatusCode::INTERNAL, std::move(message)};
}

// The batch calls of both kinds: every item is checked (a failed one is answered at once),
// the others go to the engine together (`run_job` takes them and starts the blocking work),
// whose failure is logged as `method`'s.
template <typename Item, typename Check, typename RunJob>
asio::awaitable<Answer<::semantic::EmbeddingBatchResponse>> embed_batch(
    RunJob run_job, google::protobuf::RepeatedPtrField<Item>& request_items,
    std::function<std::string()> engine_name, Check check, const BatchMessages& messages,
    std::string_view task_failure, std::string_view method) {
  // Times the whole batch; each item also gets a start of its own in the loop.
  const auto batch_started = Clock::now();
  BatchItems items(static_cast<std::size_t>(request_items.size()));
  using Checked = std::invoke_result_t<Check&, Item&>;
  using Input = std::remove_cvref_t<decltype(std::declval<Checked&>().value())>;
  // Holds only the items that passed, so its indexes are not the request's. With three items and
  // the second one failing, inputs holds items 0 and 2, and pend is called with positions 0 and 2
  // in that same order. Keep the two pushes paired, or results land on the wrong items.
  std::vector<Input> inputs;
  for (int i = 0; i < request_items.size(); ++i) {
    auto& item = request_items[i];
    const auto started = Clock::now();
    std::string name = chosen_model_name(item.model_name(), engine_name);
    // The check may take the payload out of the item (the text is moved, the image bytes are
    // cleared). Afterwards only the other fields, such as the request id, may still be read.
    auto input = check(item);
    if (!input) {
      // A failed item does not end the batch: its error takes its position and the loop goes on.
      items.fail(static_cast<std::size_t>(i), item.request_id(), std::move(name), started,
                 input.error().message);
      continue;
    }
    inputs.push_back(std::move(input).value());
    items.pend(static_cast<std::size_t>(i), item.request_id(), std::move(name), started);
  }
  // When no item passed, the engine is not called and the response carries just the items' errors.
  if (items.pending_count() > 0) {
    auto task = run_job(std::move(inputs));
    auto job = co_await std::move(task);
    // No value means that the blocking job itself failed. That fails the whole call, and the
    // errors already noted for single items are not sent.
    if (!job) {
      log_blocking_job_failure(job.error(), method, kSemanticLogTarget);
      co_return internal(std::string(task_failure) + job.error());
    }
    items.finish(std::move(*job), messages);
  }
  co_return items.response(batch_started);
}

// The header of a V2 answer whose V1 run gave a response. For a batch the status is OK even when
// some of its items failed: those show it in their own ok and error fields.
orvane::ai::AiResponseHeader success_header(const orvane::ai::AiRequestHeader& request,
                                            std::string model_id, std::uint64_t elapsed) {
  orvane::ai::AiResponseHeader header;
  header.set_request_id(request.request_id());
  header.set_task_id(request.task_id());
  header.set_status(orvane::ai::AI_STATUS_OK);
  header.set_error_code(orvane::ai::AI_ERROR_NONE);
  header.set_provider("local");
  header.set_model_id(std::move(model_id));
  header.set_elapsed_ms(static_cast<std::int64_t>(elapsed));
  return header;
}

// This header goes out in a normal response, not as a gRPC error, so a client has to read its
// status to learn that nothing was embedded. No model id or elapsed time is set.
orvane::ai::AiResponseHeader model_not_ready_header(const orvane::ai::AiRequestHeader& request,
                                                    std::string reason) {
  orvane::ai::AiResponseHeader header;
  header.set_request_id(request.request_id());
  header.set_task_id(request.task_id());
  header.set_status(orvane::ai::AI_STATUS_PROVIDER_UNAVAILABLE);
  header.set_error_code(orvane::ai::AI_ERROR_MODEL_NOT_READY);
  header.set_error_message(std::move(reason));
  header.set_provider("local");
  return header;
}

::semantic::EmbeddingResponseV2 to_v2(::semantic::EmbeddingResponse v1,
                                      const orvane::ai::AiRequestHeader& request) {
  ::semantic::EmbeddingResponseV2 v2;
  *v2.mutable_header() = success_header(request, v1.model_name(), v1.elapsed_ms());
  // Swapping takes the vector over from v1 and leaves v1's empty; the dimension is a field of its
  // own and can still be read after it.
  v2.mutable_embedding()->Swap(v1.mutable_embedding());
  v2.set_dimension(v1.dimension());
  // Must stay below the header's construction, which copies the same name as its model id.
  v2.set_model_name(std::move(*v1.mutable_model_name()));
  v2.set_elapsed_ms(v1.elapsed_ms());
  return v2;
}

::semantic::EmbeddingBatchResponseV2 to_v2(::semantic::EmbeddingBatchResponse v1,
                                           const orvane::ai::AiRequestHeader& request) {
  ::semantic::EmbeddingBatchResponseV2 v2;
  *v2.mutable_header() = success_header(request, {}, v1.elapsed_ms());
  // The items keep their order. The batch header above got an empty model id, because each item
  // carries its own model name.
  for (auto& item : *v1.mutable_items()) {
    auto& out = *v2.add_items();
    out.set_request_id(std::move(*item.mutable_request_id()));
    out.mutable_embedding()->Swap(item.mutable_embedding());
    out.set_dimension(item.dimension());
    out.set_model_name(std::move(*item.mutable_model_name()));
    out.set_elapsed_ms(item.elapsed_ms());
    out.set_ok(item.ok());
    out.set_error(std::move(*item.mutable_error()));
  }
  v2.set_elapsed_ms(v1.elapsed_ms());
  return v2;
}

::semantic::EmbedTextRequest text_request(std::string request_id, std::string* text,
                                          std::string* model_name) {
  ::semantic::EmbedTextRequest v1;
  // The strings are moved out through the pointers, so the V2 message they came from no longer
  // holds them after this.
  v1.set_request_id(std::move(request_id));
  v1.set_text(std::move(*text));
  v1.set_model_name(std::move(*model_name));
  return v1;
}

::semantic::EmbedImageRequest image_request(std::string request_id, std::string* bytes,
                                            std::string* hint, std::string* model_name) {
  ::semantic::EmbedImageRequest v1;
  // As in text_request, the fields are moved out of the V2 message; for the image bytes this
  // spares a second copy of the pixels.
  v1.set_request_id(std::move(request_id));
  v1.set_image_bytes(std::move(*bytes));
  v1.set_image_format_hint(std::move(*hint));
  v1.set_model_name(std::move(*model_name));
  return v1;
}

}  // namespace

// What prepare_model found. Both fields empty means the model is ready; run_v2 looks at failure
// first.
struct SemanticServer::Readiness {
  std::optional<grpc::Status> failure;  // the readiness job itself failed
  // Why the model cannot be used, in words for the client.
  std::optional<std::string> not_ready;
};

// jobs_ is built from the member batch_runner_, as the parameter has been moved from by then; this
// needs batch_runner_ to be declared before jobs_ in the class, and the runner must not be null.
// The slots are the runner's, so the jobs started here and the runner's turns draw on the
// service's one share of the pool. The pool is held by reference and must outlive the server.
SemanticServer::SemanticServer(std::shared_ptr<SemanticEngine> engine, std::size_t batch_cap,
                               semantic::ImageJobSender batch_sender,
                               std::chrono::milliseconds batch_wait, runtime::BlockingPool& pool,
                               std::shared_ptr<semantic::ImageBatchRunner> batch_runner)
    : engine_(std::move(engine)),
      batch_cap_(batch_cap),
      batch_sender_(std::move(batch_sender)),
      batch_wait_(batch_wait),
      pool_(pool),
      batch_runner_(std::move(batch_runner)),
      started_at_(Clock::now()),
      jobs_(batch_runner_->job_slots()) {}

// Touches neither the engine nor the pool, so it answers while the model is still being prepared
// or is unavailable.
asio::awaitable<Answer<::semantic::PingResponse>> SemanticServer::ping(
    ::semantic::PingRequest request) {
  log_received("Ping");
  const auto started = Clock::now();
  ::semantic::PingResponse response;
  response.set_request_id(std::move(*request.mutable_request_id()));
  response.set_message("pong");
  response.set_elapsed_ms(elapsed_ms(started));
  co_return response;
}

// Runs two pool jobs in a row, one that tokenizes and one that calls `embed` with the result. An
// error of either job is returned as the error of the whole, so callers handle one failure only.
template <typename Embed>
asio::awaitable<TextJobResult<Embed>> SemanticServer::run_text_job(std::vector<std::string> texts,
                                                                   Embed embed, ClientGone gone) {
  // Tokenizing holds a job slot but no encoder lock: a long text keeps no other call from the
  // model, and the lock is taken only for the run itself. Its slot costs by its bytes.
  std::size_t bytes = 0;
  // Counted before the next statement moves the texts into the job.
  for (const std::string& text : texts) bytes += text.size();
  auto prepare = [engine = engine_, texts = std::move(texts)]() mutable {
    return engine->prepare_texts(std::move(texts));
  };
  auto preparing =
      run_model_job(std::nullopt, std::move(prepare), gone, kept_slots_for_text(bytes));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return base::unexpected(std::move(prepared).error());
  // The closure owns the prepared texts, which keeps them alive until embed has returned.
  auto run = [embed = std::move(embed), texts = std::move(prepared).value()] {
    return embed(*texts);
  };
  auto task = run_model_job(service::embedding::EncoderUse::text, std::move(run), std::move(gone));
  co_return co_await std::move(task);
}

// Waits in a fixed order: the model's preparation, the encoder's lock if `use` names one, a job
// slot, and last a pool thread. The first three are awaited by the coroutine and block no thread.
// Callers with no encoder work pass nullopt and skip the lock.
template <typename Job>
asio::awaitable<runtime::BlockingResult<Job>> SemanticServer::run_model_job(
    std::optional<service::embedding::EncoderUse> use, Job job, ClientGone gone, std::size_t kept) {
  auto preparing = engine_->prepare(pool_);
  co_await std::move(preparing);
  // Stays empty for a job without an encoder; the job below enters it all the same.
  runtime::AsyncRwLock::Hold hold;
  if (use) {
    auto holding = engine_->hold_encoder(*use);
    hold = co_await std::move(holding);
  }
  // Taken after the lock, so a call still queued for the encoder keeps no slot from jobs that
  // could run.
  auto waiting = jobs_.acquire(kept);
  auto slot = co_await std::move(waiting);
  // The hold and the slot move into the job and live as long as it does, not as long as this
  // coroutine: were they left in the frame, a call given up midway could release the encoder while
  // its job still ran.
  auto run = [job = std::move(job), hold = std::move(hold), slot = std::move(slot)]() mutable {
    service::embedding::EnteredEncoderHold entered(hold);
    auto result = job();
    return result;
  };
  auto task = runtime::run_blocking(pool_, unless_ended(std::move(run), std::move(gone)));
  co_return co_await std::move(task);
}

asio::awaitable<Answer<::semantic::EmbeddingResponse>> SemanticServer::embed_text(
    ::semantic::EmbedTextRequest request, ClientGone gone) {
  return embed_text_as(std::move(request), "EmbedText", std::move(gone));
}

// Shared by the V1 and V2 calls; `method` only names the call in the failure log. After the blank
// check a failure can come from three places, each answered as INTERNAL: the pool job, the
// engine's own result, and the check of the finished vector.
asio::awaitable<Answer<::semantic::EmbeddingResponse>> SemanticServer::embed_text_as(
    ::semantic::EmbedTextRequest request, std::string_view method, ClientGone gone) {
  log_received("EmbedText");
  const auto started = Clock::now();
  // Checked first, so a blank text costs no preparation, slot or lock.
  if (base::text::is_blank(request.text())) co_return invalid_argument("text must not be empty");

  std::vector<std::string> texts;
  // Only the text leaves the request; its id and model name are still needed for the response.
  texts.push_back(std::move(*request.mutable_text()));
  auto embed = [engine = engine_](const service::embedding::PreparedTexts& text) {
    return engine->embed_prepared_text(text);
  };
  auto task = run_text_job(std::move(texts), std::move(embed), std::move(gone));
  auto job = co_await std::move(task);
  if (!job) {
    log_blocking_job_failure(job.error(), method, kSemanticLogTarget);
    co_return internal("text embedding task failed: " + job.error());
  }
  // Two results are nested here: job says whether the blocking work ran, and *job whether the
  // engine could embed the text.
  auto& embedded = *job;
  if (!embedded) co_return internal("failed to embed text: " + embedded.error().message);
  if (auto fault = validate_embedding(*embedded)) co_return internal(*fault);

  ::semantic::EmbeddingResponse response;
  response.set_request_id(std::move(*request.mutable_request_id()));
  response.mutable_embedding()->Assign(embedded->begin(), embedded->end());
  response.set_dimension(static_cast<std::uint32_t>(embedded->size()));
  response.set_model_name(
      chosen_model_name(request.model_name(), [this] { return engine_->model_name(); }));
  // Counted from the call's entry, so it includes the waits for the preparation, the lock and the
  // slots. For a V2 call the time spent in prepare_model comes before this start and is not in it.
  response.set_elapsed_ms(elapsed_ms(started));
  co_return response;
}

asio::awaitable<Answer<::semantic::EmbeddingResponse>> SemanticServer::embed_image(
    ::semantic::EmbedImageRequest request, ClientGone gone) {
  return embed_image_as(std::move(request), "EmbedImage", std::move(gone));
}

// The image batch worker answers the call; a call whose client leaves gives up the wait for
// that answer (the route's race), and its image is dropped from its batch.
asio::awaitable<Answer<::semantic::EmbeddingResponse>> SemanticServer::embed_image_as(
    ::semantic::EmbedImageRequest request, std::string_view method, ClientGone gone) {
  // Turns the callback form into something a coroutine can await. The callback may already have
  // run when start_embed_image_as returns, for a malformed image for instance; the channel keeps
  // that answer until it is received.
  auto [reply, answer] = runtime::oneshot::channel<semantic::ImageReply>();
  start_embed_image_as(
      std::move(request), std::move(gone),
      [reply = std::move(reply)](semantic::ImageReply outcome) mutable {
        reply.send(std::move(outcome));
      },
      method);
  auto reply_arrived = answer.receive();
  auto outcome = co_await std::move(reply_arrived);
  // No outcome means that the callback was destroyed without being called.
  if (!outcome) co_return internal("image batch worker dropped response");
  co_return std::move(*outcome);
}

void SemanticServer::start_embed_image(::semantic::EmbedImageRequest request, ClientGone gone,
                                       semantic::ImageAnswer answer) {
  start_embed_image_as(std::move(request), std::move(gone), std::move(answer), "EmbedImage");
}

// The callback form of the call. `answer` may be called before this returns, on the calling
// thread, when the image is refused, or later on the pool thread that sends the batch's answers,
// so it must not count on either. Each path below either answers or leaves the reply with a queued
// job.
void SemanticServer::start_embed_image_as(::semantic::EmbedImageRequest request, ClientGone gone,
                                          semantic::ImageAnswer answer, std::string_view method) {
  log_received("EmbedImg");
  const auto started = Clock::now();
  auto image = semantic::parse_rgba8_image(request.image_bytes(), request.image_format_hint());
  if (!image) {
    answer(invalid_argument(image.error().message));
    return;
  }
  request.clear_image_bytes();
  // The room is charged for the RGB pixels, not the bytes received. A 512x512 image arrives as
  // 1,048,576 bytes and takes 786,432, so 341 of them fit into the 256 MiB and the byte bound is
  // met well before the 1024 images.
  auto place = image_room_.take(image->pixels.size());
  if (!place) {
    answer(
        grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(semantic::kImageQueueFull)));
    return;
  }

  // From here on `answer` belongs to the reply's continuation. Later refusals have to go through
  // job.reply, as `answer` itself has been moved from.
  auto [reply, reply_end] = runtime::oneshot::channel<semantic::ImageReply>();
  std::move(reply_end).then(
      [answer = std::move(answer)](std::optional<semantic::ImageReply> outcome) mutable {
        // The job went away with its reply unsent, for example because its batch's run threw or
        // the pool refused the turn.
        if (!outcome) {
          answer(internal("image batch worker dropped response"));
        } else {
          answer(std::move(*outcome));
        }
      });
  // A client that leaves gives back its image's place at once, and its image wherever it waits
  // behind the worker; one still inside the worker's batch goes when that batch is handed over.
  auto leave = [give_back = place->giver(), runner = std::weak_ptr(batch_runner_)] {
    // The giver was made before the place moves into the job below. The runner is held weakly, so
    // a registered departure does not keep it alive.
    give_back();
    if (auto waiting = runner.lock()) waiting->drop_departed();
  };
  // A copy to register on later: by then the original has moved into the job, and the job has been
  // handed on.
  const ClientGone departure = gone;
  semantic::ImageEmbeddingJob job{std::move(*request.mutable_request_id()),
                                  std::move(*request.mutable_model_name()),
                                  std::move(image).value(),
                                  started,
                                  std::move(reply),
                                  method,
                                  std::move(gone),
                                  std::move(*place)};
  // Answers through the job's reply; the job's place in the room is given back when the job is
  // destroyed on return.
  auto unavailable = [](semantic::ImageEmbeddingJob& refused) {
    refused.reply.send(
        grpc::Status(grpc::StatusCode::UNAVAILABLE, "image batch worker unavailable"));
  };
  // True for a cap of 1 or a wait of 0 ms, whatever the other setting is: a cap of 32 with no wait
  // also goes this way.
  if (semantic::batches_of_one(batch_cap_, batch_wait_)) {
    // The worker would pass the job on alone at once: it goes to the pool from here.
    if (batch_sender_.is_closed()) return unavailable(job);
    std::vector<semantic::ImageEmbeddingJob> batch;
    batch.push_back(std::move(job));
    batch_runner_->hand_off(std::move(batch));
    // Registered after the hand-off, so that drop_departed searches waiting batches which this
    // image has already joined.
    departure.on_signal(std::move(leave));
    return;
  }
  // The worker takes the jobs out of the channel at once, and the channel holds twice the room's
  // images: it is full only when the worker falls far behind.
  switch (batch_sender_.try_send(job)) {
    // The job is passed by reference, and the closed and full cases still send through its reply:
    // they rely on a refused job being left in place.
    case runtime::bounded::TrySend::sent: departure.on_signal(std::move(leave)); return;
    case runtime::bounded::TrySend::closed: return unavailable(job);
    case runtime::bounded::TrySend::full: break;
  }
  // The client sees the same status and text as when the room is full, so it need not tell the two
  // limits apart.
  job.reply.send(
      grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(semantic::kImageQueueFull)));
}

asio::awaitable<Answer<::semantic::EmbeddingBatchResponse>> SemanticServer::embed_text_batch(
    ::semantic::EmbedTextBatchRequest request, ClientGone gone) {
  return embed_text_batch_as(std::move(request), "EmbedTextBatch", std::move(gone));
}

// An empty batch is refused as a whole, whereas a batch whose texts are all blank gets a normal
// response with an error for each item.
asio::awaitable<Answer<::semantic::EmbeddingBatchResponse>> SemanticServer::embed_text_batch_as(
    ::semantic::EmbedTextBatchRequest request, std::string_view method, ClientGone gone) {
  log_received("EmbedTextBatch");
  if (request.items().empty()) co_return invalid_argument("text batch must not be empty");
  std::function<std::string()> engine_name = [this] { return engine_->model_name(); };
  auto check = [](::semantic::EmbedTextRequest& item) -> base::Result<std::string> {
    if (base::text::is_blank(item.text())) return base::make_error("text must not be empty");
    // Moved out, so the request does not hold the text a second time while the batch runs.
    return std::move(*item.mutable_text());
  };
  auto run_job = [this, gone = std::move(gone)](std::vector<std::string> texts) {
    auto embed = [engine = engine_](const service::embedding::PreparedTexts& prepared) {
      return engine->embed_prepared_texts(prepared);
    };
    return run_text_job(std::move(texts), std::move(embed), gone);
  };
  // embed_batch keeps a reference to the request's items, so it has to be awaited here, while this
  // frame still owns the request.
  auto task = embed_batch(std::move(run_job), *request.mutable_items(), std::move(engine_name),
                          std::move(check), kTextBatchMessages, kTextBatchTaskFailed, method);
  co_return co_await std::move(task);
}

asio::awaitable<Answer<::semantic::EmbeddingBatchResponse>> SemanticServer::embed_image_batch(
    ::semantic::EmbedImageBatchRequest request, ClientGone gone) {
  return embed_image_batch_as(std::move(request), "EmbedImageBatch", std::move(gone));
}

// Image batches bypass the image room and the batch worker: the client has already formed the
// batch, and it runs as one pool job under one hold of the encoder.
asio::awaitable<Answer<::semantic::EmbeddingBatchResponse>> SemanticServer::embed_image_batch_as(
    ::semantic::EmbedImageBatchRequest request, std::string_view method, ClientGone gone) {
  log_received("EmbedImageBatch");
  if (request.items().empty()) co_return invalid_argument("image batch must not be empty");
  // Here the engine's name is its model_id, where the text calls use model_name.
  std::function<std::string()> engine_name = [this] { return engine_->model_id(); };
  auto check = [](::semantic::EmbedImageRequest& item) {
    auto image = semantic::parse_rgba8_image(item.image_bytes(), item.image_format_hint());
    // Each item's RGBA bytes are cleared as soon as they are parsed, before the next item is
    // converted.
    item.clear_image_bytes();
    return image;
  };
  auto run_job = [this, gone = std::move(gone)](std::vector<service::embedding::RgbImage> images) {
    auto embed = [engine = engine_, images = std::move(images)] {
      return engine->embed_image_batch(images);
    };
    return run_model_job(service::embedding::EncoderUse::image, std::move(embed), gone);
  };
  auto task = embed_batch(std::move(run_job), *request.mutable_items(), std::move(engine_name),
                          std::move(check), kImageBatchMessages, kImageBatchTaskFailed, method);
  co_return co_await std::move(task);
}

// Sorts the preparation into three outcomes: a failed job (failure), a model that cannot be used
// (not_ready), or neither when it is ready. Only the first is logged here.
asio::awaitable<SemanticServer::Readiness> SemanticServer::prepare_model(std::string_view method) {
  Readiness readiness;
  // The one preparation every caller awaits; it fails only when the pool could not run it.
  std::string preparation_failure;
  try {
    auto preparing = engine_->prepare(pool_);
    co_await std::move(preparing);
  } catch (const std::system_error& e) {
    // Cancellation has to travel on as an exception; turned into a failure it would be logged and
    // answered as a broken preparation. This handler stands before the general one, which would
    // otherwise catch it too.
    if (e.code() == asio::error::operation_aborted) throw;  // the call was given up
    preparation_failure = e.what();
  } catch (const std::exception& e) {
    preparation_failure = e.what();
  }
  if (!preparation_failure.empty()) {
    log_blocking_job_failure(preparation_failure, method, kSemanticLogTarget);
    readiness.failure = internal("model preparation task failed: " + preparation_failure);
    co_return readiness;
  }
  // Asked on the pool, not on the coroutine's thread. An empty result means available.
  auto check = [engine = engine_]() -> std::optional<std::string> {
    if (engine->is_available()) return std::nullopt;
    return engine->unavailable_reason().value_or(std::string(kUnavailable));
  };
  auto task = runtime::run_blocking(pool_, std::move(check));
  auto job = co_await std::move(task);
  if (!job) {
    log_blocking_job_failure(job.error(), method, kSemanticLogTarget);
    readiness.failure = internal("model preparation task failed: " + job.error());
  } else {
    readiness.not_ready = std::move(*job);
  }
  co_return readiness;
}

// Common course of the V2 calls. A failed preparation and an error from V1 go out as gRPC
// statuses, while a model that is not ready gives a normal response with just a header. Since
// readiness comes first, a blank text sent to an unavailable model is answered as model not ready,
// not as an invalid argument.
template <typename V2Response, typename RunV1>
asio::awaitable<Answer<V2Response>> SemanticServer::run_v2(std::string_view method,
                                                           orvane::ai::AiRequestHeader header,
                                                           RunV1 run_v1) {
  auto check = prepare_model(method);
  auto readiness = co_await std::move(check);
  if (readiness.failure) co_return std::move(*readiness.failure);
  if (readiness.not_ready) {
    V2Response response;
    *response.mutable_header() = model_not_ready_header(header, std::move(*readiness.not_ready));
    co_return response;
  }
  // Called only now: run_v1 moves the payload out of the request, which is left untouched if the
  // model is not ready.
  auto task = run_v1();
  auto answer = co_await std::move(task);
  if (!answer) co_return std::move(answer).error();
  co_return to_v2(std::move(answer).value(), header);
}

asio::awaitable<Answer<::semantic::EmbeddingResponseV2>> SemanticServer::embed_text_v2(
    ::semantic::EmbedTextRequestV2 request, ClientGone gone) {
  log_received("EmbedTextV2");
  const orvane::ai::AiRequestHeader header = request.header();
  // Captures by reference what lives in this coroutine's frame, so the task must be awaited here
  // and not returned. It may run only once, as it moves the text and `gone` out.
  auto run_v1 = [&] {
    return embed_text_as(
        text_request(header.request_id(), request.mutable_text(), request.mutable_model_name()),
        "EmbedTextV2", std::move(gone));
  };
  auto task = run_v2<::semantic::EmbeddingResponseV2>("EmbedTextV2", header, std::move(run_v1));
  co_return co_await std::move(task);
}

// Goes on to embed_image_as, so V2 images share the room and the batches with V1 images; the
// method name passed along tells them apart in the failure log.
asio::awaitable<Answer<::semantic::EmbeddingResponseV2>> SemanticServer::embed_image_v2(
    ::semantic::EmbedImageRequestV2 request, ClientGone gone) {
  log_received("EmbedImageV2");
  const orvane::ai::AiRequestHeader header = request.header();
  auto run_v1 = [&] {
    return embed_image_as(
        image_request(header.request_id(), request.mutable_image_bytes(),
                      request.mutable_image_format_hint(), request.mutable_model_name()),
        "EmbedImageV2", std::move(gone));
  };
  auto task = run_v2<::semantic::EmbeddingResponseV2>("EmbedImageV2", header, std::move(run_v1));
  co_return co_await std::move(task);
}

asio::awaitable<Answer<::semantic::EmbeddingBatchResponseV2>> SemanticServer::embed_text_batch_v2(
    ::semantic::EmbedTextBatchRequestV2 request, ClientGone gone) {
  log_received("EmbedTextBatchV2");
  const orvane::ai::AiRequestHeader header = request.header();
  auto run_v1 = [&] {
    ::semantic::EmbedTextBatchRequest v1;
    // Each item keeps its own request id; the header's id is used for the response header alone.
    for (auto& item : *request.mutable_items()) {
      *v1.add_items() = text_request(std::move(*item.mutable_request_id()), item.mutable_text(),
                                     item.mutable_model_name());
    }
    return embed_text_batch_as(std::move(v1), "EmbedTextBatchV2", std::move(gone));
  };
  auto task =
      run_v2<::semantic::EmbeddingBatchResponseV2>("EmbedTextBatchV2", header, std::move(run_v1));
  co_return co_await std::move(task);
}

asio::awaitable<Answer<::semantic::EmbeddingBatchResponseV2>> SemanticServer::embed_image_batch_v2(
    ::semantic::EmbedImageBatchRequestV2 request, ClientGone gone) {
  log_received("EmbedImageBatchV2");
  const orvane::ai::AiRequestHeader header = request.header();
  // The V1 batch is built inside the callable, so the items are converted only once the model is
  // known to be ready.
  auto run_v1 = [&] {
    ::semantic::EmbedImageBatchRequest v1;
    for (auto& item : *request.mutable_items()) {
      *v1.add_items() =
          image_request(std::move(*item.mutable_request_id()), item.mutable_image_bytes(),
                        item.mutable_image_format_hint(), item.mutable_model_name());
    }
    return embed_image_batch_as(std::move(v1), "EmbedImageBatchV2", std::move(gone));
  };
  auto task =
      run_v2<::semantic::EmbeddingBatchResponseV2>("EmbedImageBatchV2", header, std::move(run_v1));
  co_return co_await std::move(task);
}

// Unlike the V2 calls, this one reports an unavailable model as a gRPC error, FAILED_PRECONDITION
// with the reason as its message.
asio::awaitable<Answer<::semantic::GetModelInfoResponse>> SemanticServer::get_model_info(
    ::semantic::GetModelInfoRequest, ClientGone) {
  // The preparation is awaited without a thread; what follows only reads the prepared engine.
  auto preparing = engine_->prepare(pool_);
  co_await std::move(preparing);
  // Hides the Answer template within this body. Either info is set or reason is, and info decides
  // which one is read.
  struct Answer {
    std::optional<service::embedding::SemanticModelInfo> info;
    std::string reason;
  };
  auto ask = [engine = engine_] {
    Answer answer;
    if (engine->is_available()) {
      answer.info = engine->model_info();
    } else {
      answer.reason = engine->unavailable_reason().value_or(std::string(kUnavailable));
    }
    return answer;
  };
  auto task = runtime::run_blocking(pool_, std::move(ask));
  auto job = co_await std::move(task);
  if (!job) {
    log_blocking_job_failure(job.error(), "GetModelInfo", kSemanticLogTarget);
    co_return internal("model preparation task failed: " + job.error());
  }
  if (!job->info) {
    co_return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::move(job->reason));
  }
  // Refers into the job's result, so the strings can be moved into the response.
  auto& info = *job->info;
  ::semantic::GetModelInfoResponse response;
  response.set_model_id(std::move(info.model_id));
  response.set_revision(std::move(info.revision));
  response.set_embedding_dimension(info.embedding_dimension);
  response.set_image_size(info.image_size);
  response.set_provider(std::move(info.provider));
  response.set_model_root(std::move(info.model_root));
  response.set_prototype_config_hash(std::move(info.prototype_config_hash));
  response.set_profile_id(std::move(info.profile_id));
  response.set_engine_profile_id(std::move(info.engine_profile_id));
  response.set_language(std::move(info.language));
  response.set_native_embedding_dimension(info.native_embedding_dimension);
  response.set_embedding_transform(std::move(info.embedding_transform));
  co_return response;
}

// Answers even when the pool cannot run the job, so the state can still be asked for then.
asio::awaitable<Answer<::semantic::GetRuntimeStatusResponse>> SemanticServer::get_runtime_status(
    ::semantic::GetRuntimeStatusRequest) {
  struct Snapshot {
    service::embedding::SemanticModelInfo info;
    bool prepared = false;
    bool available = false;
    std::vector<service::embedding::EncoderResidencyStatus> encoders;
  };
  // is_available is asked only of a prepared engine, so this never starts a preparation.
  auto read = [engine = engine_](bool with_encoders) {
    Snapshot snapshot;
    snapshot.info = engine->model_info();
    snapshot.prepared = engine->is_prepared();
    if (snapshot.prepared) snapshot.available = engine->is_available();
    // Left out by the fallback below, which runs on the coroutine's thread.
    if (with_encoders) snapshot.encoders = engine->encoder_residency();
    return snapshot;
  };
  auto read_all = [read] { return read(true); };
  auto task = runtime::run_blocking(pool_, std::move(read_all));
  auto job = co_await std::move(task);
  if (!job) log_blocking_job_failure(job.error(), "GetRuntimeStatus", kSemanticLogTarget);
  // If the pool job failed, the same reading is done in place, and the response then lists no
  // encoders.
  Snapshot snapshot = job ? std::move(*job) : read(false);

  ::semantic::GetRuntimeStatusResponse response;
  // A model not yet prepared is told apart from one that was prepared and found unusable;
  // `available` stays false in both cases, so prepared has to be tested first.
  response.set_state(!snapshot.prepared   ? "model_not_prepared"
                     : snapshot.available ? "ready"
                                          : "model_unavailable");
  response.set_provider(std::move(snapshot.info.provider));
  // The cap as used, not as configured: a configured 0 shows here as 1.
  response.set_image_batch_cap(static_cast<std::uint32_t>(batch_cap_));
  response.set_image_batch_wait_ms(static_cast<std::uint32_t>(batch_wait_.count()));
  response.set_uptime_ms(elapsed_ms(started_at_));
  for (auto& encoder : snapshot.encoders) {
    auto& out = *response.add_encoders();
    out.set_encoder(std::move(encoder.encoder));
    out.set_loaded(encoder.loaded);
    out.set_device(std::move(encoder.device));
    out.set_idle_ms(encoder.idle_ms);
  }
  co_return response;
}

// Wires the parts together: the worker gets the channel's receiving end, the server its sending
// end, and both share one runner.
std::shared_ptr<SemanticServer> spawn_image_batch_worker(const asio::any_io_executor& executor,
                                                         runtime::BlockingPool& pool,
                                                         std::shared_ptr<SemanticEngine> engine,
                                                         std::uint64_t batch_cap,
                                                         std::chrono::milliseconds batch_wait) {
  // A cap of 0 becomes 1, which also makes batches_of_one true, so images then go straight to the
  // runner.
  const auto cap = static_cast<std::size_t>(batch_cap == 0 ? 1 : batch_cap);
  // Room for as many again as the queue's room admits: the images whose clients left give their
  // places back before the worker has taken them out of the channel.
  auto [sender, receiver] =
      runtime::bounded::channel<semantic::ImageEmbeddingJob>(2 * semantic::kImageQueueImages);
  // On a strand of its own: the worker's wait races a queued job against the batch timer, and
  // the two completions (and the cancellation one sends the other) must not run on two worker
  // threads at once.
  auto runner = std::make_shared<semantic::ImageBatchRunner>(
      executor, pool, engine, runtime::JobSlots(kSemanticJobsInFlight));
  // Nobody awaits the worker: it ends by itself once the channel is closed and drained.
  asio::co_spawn(asio::make_strand(executor),
                 semantic::image_batch_worker(std::move(receiver), cap, batch_wait, runner),
                 asio::detached);
  // Gets the same adjusted cap and wait as the worker. The engine is moved only here, after the
  // runner has taken its copy.
  return std::make_shared<SemanticServer>(std::move(engine), cap, std::move(sender), batch_wait,
                                          pool, std::move(runner));
}

}  // namespace orvane::cortex::server::semantic
