#include "server/segmentation/segmentation_server.h"

#include "logging/logging.h"
#include "server/segmentation/segmentation_header.h"
#include "server/segmentation/segmentation_messages.h"
#include "service/segmentation/engine_calls.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace orvane::cortex::server::segmentation {
namespace {

namespace ai = orvane::ai;
namespace seg = service::segmentation;

constexpr std::string_view kLoadTask = "segmentation.load_models";
constexpr std::string_view kUnloadTask = "segmentation.unload_models";
constexpr std::string_view kStatusTask = "segmentation.status";
constexpr std::string_view kStartTask = "segmentation.start_session";
constexpr std::string_view kDecodeTask = "segmentation.decode_prompt";
constexpr std::string_view kEndTask = "segmentation.end_session";
constexpr std::string_view kRunTask = "segmentation.run_task";

// The response: its header from the outcome, and the rest filled by `fill` on success only,
// so a failure leaves every other field at its default.
template <typename Response, typename Request, typename T, typename Fill>
Response respond(const Request& request, std::string_view task_id, HandlerClock::time_point started,
                 seg::SegResult<T>& outcome, Fill fill) {
  Response response;
  *response.mutable_header() = segmentation_response_header(request.header(), task_id, started,
                                                            outcome ? nullptr : &outcome.error());
  if constexpr (std::is_void_v<T>) {
    (void)fill;
  } else if (outcome) {
    fill(response, *outcome);
  }
  return response;
}

constexpr auto kNothingMore = [](auto&, auto&) {};

}  // namespace

SegmentationServer::SegmentationServer(std::shared_ptr<seg::SegmentationEngine> engine,
                                       runtime::BlockingPool& pool)
    : engine_(std::move(engine)), pool_(&pool) {}

asio::awaitable<Answer<ai::LoadSegmentationModelsResponse>>
SegmentationServer::load_segmentation_models(ai::LoadSegmentationModelsRequest request) const {
  const auto started = HandlerClock::now();
  // Only the wait for the model set is given up: a load that holds it runs to its end.
  auto loading = seg::load_model_set(engine_, *pool_, request.model_directory(), request.device());
  auto outcome = co_await std::move(loading);
  co_return respond<ai::LoadSegmentationModelsResponse>(request, kLoadTask, started, outcome,
                                                        kNothingMore);
}

asio::awaitable<Answer<ai::UnloadSegmentationModelsResponse>>
SegmentationServer::unload_segmentation_models(ai::UnloadSegmentationModelsRequest request) const {
  const auto started = HandlerClock::now();
  auto unloading = seg::unload_models(engine_, *pool_);
  auto outcome = co_await std::move(unloading);
  co_return respond<ai::UnloadSegmentationModelsResponse>(request, kUnloadTask, started, outcome,
                                                          kNothingMore);
}

asio::awaitable<Answer<ai::GetSegmentationStatusResponse>>
SegmentationServer::get_segmentation_status(ai::GetSegmentationStatusRequest request) const {
  const auto started = HandlerClock::now();
  // A load may hold the model set for as long as reading the models takes; the wait for it
  // holds no thread, and what follows only counts.
  auto reading = seg::segmentation_status(engine_);
  auto status = co_await std::move(reading);
  co_return respond<ai::GetSegmentationStatusResponse>(request, kStatusTask, started, status,
                                                       fill_status);
}

asio::awaitable<Answer<ai::StartSegmentationSessionResponse>>
SegmentationServer::start_segmentation_session(ai::StartSegmentationSessionRequest request,
                                               ClientGone gone) const {
  const auto started = HandlerClock::now();
  auto starting = start_for_client(start_request_of(request), std::move(gone));
  auto outcome = co_await std::move(starting);
  co_return respond<ai::StartSegmentationSessionResponse>(request, kStartTask, started, outcome,
                                                          fill_start);
}

// Only the answer hands a session over. A start whose client left while it ran (its encoding
// was already on the pool), or whose answer never reached its client (the call ended before its
// status went out), opened a session nobody will ever name: it is ended at once and its place
// under the session limit comes free.
asio::awaitable<seg::SegResult<seg::StartResult>> SegmentationServer::start_for_client(
    seg::StartRequest request, ClientGone gone) const {
  auto starting = seg::start_session(engine_, *pool_, std::move(request));
  auto outcome = co_await std::move(starting);
  if (outcome) {
    gone.on_signal([engine = engine_, id = outcome->session_id] {
      (void)engine->end_session(id);
      logging::info(kSegmentationLogTarget,
                    "ended segmentation session " + id + ": its answer never reached its client");
    });
  }
  co_return outcome;
}

asio::awaitable<Answer<ai::DecodeSegmentationPromptResponse>>
SegmentationServer::decode_segmentation_prompt(ai::DecodeSegmentationPromptRequest request) const {
  const auto started = HandlerClock::now();
  auto prompt = prompt_of(request);
  seg::SegResult<seg::DecodeResult> outcome =
      prompt ? seg::SegResult<seg::DecodeResult>() : std::move(prompt).error();
  if (prompt) {
    auto decoding = seg::decode_prompt(engine_, *pool_, request.session_id(), std::move(*prompt));
    outcome = co_await std::move(decoding);
  }
  auto response = respond<ai::DecodeSegmentationPromptResponse>(request, kDecodeTask, started,
                                                                outcome, fill_decode);
  response.set_logit_size(static_cast<std::uint32_t>(seg::kLogitGridSide));
  co_return response;
}

asio::awaitable<Answer<ai::EndSegmentationSessionResponse>>
SegmentationServer::end_segmentation_session(ai::EndSegmentationSessionRequest request) const {
  const auto started = HandlerClock::now();
  auto ended = engine_->end_session(request.session_id());
  co_return respond<ai::EndSegmentationSessionResponse>(
      request, kEndTask, started, ended,
      [](ai::EndSegmentationSessionResponse& response, bool existed) {
        response.set_ended(existed);
      });
}

asio::awaitable<Answer<ai::RunSegmentationTaskResponse>> SegmentationServer::run_segmentation_task(
    ai::RunSegmentationTaskRequest request) const {
  const auto started = HandlerClock::now();
  auto task = seg::task_mask_from_number(request.task());
  seg::SegResult<seg::TaskOutcome> outcome =
      task ? seg::SegResult<seg::TaskOutcome>() : seg::invalid_input(task.error().message);
  if (task) {
    std::optional<std::uint32_t> person_index;
    if (request.has_person_index()) person_index = request.person_index();
    auto tasking = seg::run_task(engine_, *pool_, request.session_id(), *task, person_index);
    outcome = co_await std::move(tasking);
  }
  co_return respond<ai::RunSegmentationTaskResponse>(request, kRunTask, started, outcome,
                                                     fill_task);
}

}  // namespace orvane::cortex::server::segmentation
