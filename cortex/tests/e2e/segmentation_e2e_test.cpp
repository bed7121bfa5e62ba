// The real orvane_cortex with a generated model set on the CPU, called as the editor calls it:
// load, status, sessions from pixels and from the cache, prompt decodes, the five task masks,
// end and unload, with the header of every reply; the 64 MiB limits both ways and the
// four-session limit under concurrent starts. Beside it, the time of a decode through the
// service against a bare decoder run on the same inputs, and the steps of a session start.
//
// The set's decoder is the heavy benchmark decoder, so a decode costs about what the real
// decoder's does and the service's share of it shows.

#include "segmentation.grpc.pb.h"
#include "tests/e2e/segmentation_timing.h"
#include "tests/service/segmentation/segmentation_test_support.h"
#include "tests/support/service_process.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace orvane::cortex {
namespace {

namespace ai = orvane::ai;
namespace fs = std::filesystem;
namespace seg = service::segmentation;
using seg::testing::Picture;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSide = 256;

// Black, with a blue sky band on top and one red 4 x 4 block: a person (one cell of the
// head's grid once the picture is stretched to 1024) that is also the subject.
Picture test_picture() {
  Picture picture(kSide, kSide, seg::testing::kBlack);
  picture.fill(0, 0, kSide, 32, seg::testing::kBlue);
  picture.fill(200, 120, 204, 124, seg::testing::kRed);
  return picture;
}

// The complete set with the heavy decoder in place of its own.
fs::path heavy_decoder_set(const fs::path& scratch) {
  const fs::path complete = seg::testing::model_set("complete");
  const fs::path dir = scratch / "heavy_decoder_set";
  fs::create_directories(dir);
  for (const auto& file : fs::directory_iterator(complete)) {
    const bool decoder = file.path().filename() == "point_decoder.onnx";
    fs::create_symlink(decoder ? fs::path(ORVANE_HEAVY_DECODER) : fs::canonical(file.path()),
                       dir / file.path().filename());
  }
  return dir;
}

class SegmentationClient {
 public:
  explicit SegmentationClient(const std::string& address) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    stub_ = ai::SegmentationService::NewStub(
        grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
  }

  // Calls `method` with a header carrying `request_id`; fails the test on a non-OK status.
  template <typename Response, typename Request, typename Method>
  Response call(Method method, Request request, const std::string& request_id = "e2e") {
    grpc::Status status;
    Response response = call_status<Response>(method, std::move(request), request_id, status);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    return response;
  }

  template <typename Response, typename Request, typename Method>
  Response call_status(Method method, Request request, const std::string& request_id,
                       grpc::Status& status) {
    request.mutable_header()->set_request_id(request_id);
    request.mutable_header()->set_task_id("ignored.by.the.service");
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    Response response;
    status = ((*stub_).*method)(&context, request, &response);
    return response;
  }

  ai::StartSegmentationSessionResponse start(const Picture& picture, const std::string& key) {
    ai::StartSegmentationSessionRequest request;
    request.set_width(static_cast<std::uint32_t>(picture.width));
    request.set_height(static_cast<std::uint32_t>(picture.height));
    request.set_rgb8_pixels(std::string(picture.pixels.begin(), picture.pixels.end()));
    request.set_image_key(key);
    return call<ai::StartSegmentationSessionResponse>(
        &ai::SegmentationService::Stub::StartSegmentationSession, std::move(request));
  }

  ai::DecodeSegmentationPromptResponse decode(ai::DecodeSegmentationPromptRequest request) {
    return call<ai::DecodeSegmentationPromptResponse>(
        &ai::SegmentationService::Stub::DecodeSegmentationPrompt, std::move(request));
  }

  ai::RunSegmentationTaskResponse task(const std::string& session, ai::SegmentationTask task,
                                       std::optional<std::uint32_t> person = std::nullopt) {
    ai::RunSegmentationTaskRequest request;
    request.set_session_id(session);
    request.set_task(task);
    if (person) request.set_person_index(*person);
    return call<ai::RunSegmentationTaskResponse>(
        &ai::SegmentationService::Stub::RunSegmentationTask, std::move(request));
  }

  ai::GetSegmentationStatusResponse status() {
    return call<ai::GetSegmentationStatusResponse>(
        &ai::SegmentationService::Stub::GetSegmentationStatus, ai::GetSegmentationStatusRequest());
  }

  bool end(const std::string& session) {
    ai::EndSegmentationSessionRequest request;
    request.set_session_id(session);
    auto response = call<ai::EndSegmentationSessionResponse>(
        &ai::SegmentationService::Stub::EndSegmentationSession, std::move(request));
    EXPECT_EQ(response.header().status(), ai::AI_STATUS_OK);
    return response.ended();
  }

 private:
  std::unique_ptr<ai::SegmentationService::Stub> stub_;
};

// The fixed parts of every segmentation header, and the outcome.
void expect_header(const ai::AiResponseHeader& header, const std::string& task_id,
                   ai::AiResponseStatus status = ai::AI_STATUS_OK,
                   ai::AiErrorCode code = ai::AI_ERROR_NONE, const std::string& message = "") {
  EXPECT_EQ(header.request_id(), "e2e");
  EXPECT_EQ(header.task_id(), task_id);
  EXPECT_EQ(header.status(), status) << header.error_message();
  EXPECT_EQ(header.error_code(), code);
  EXPECT_EQ(header.error_message(), message);
  EXPECT_EQ(header.provider(), "local");
  EXPECT_EQ(header.model_id(), "orvane-ai-mask-v1");
  EXPECT_GE(header.elapsed_ms(), 0);
}

ai::SegmentationPoint point(float x, float y, bool add = true) {
  ai::SegmentationPoint p;
  p.set_x(x);
  p.set_y(y);
  p.set_label(add ? ai::SEGMENTATION_POINT_LABEL_ADD : ai::SEGMENTATION_POINT_LABEL_SUBTRACT);
  return p;
}

ai::DecodeSegmentationPromptRequest one_click(const std::string& session) {
  ai::DecodeSegmentationPromptRequest request;
  request.set_session_id(session);
  *request.add_points() = point(0.79F, 0.47F);
  return request;
}

TEST(SegmentationE2e, LoadStartDecodeTasksEndAndUnload) {
  testing::ServiceProcess service({.binary = ORVANE_CORTEX_BINARY, .args = {}, .env = {}});
  SegmentationClient client(service.address());
  const fs::path models = heavy_decoder_set(service.scratch());
  using Stub = ai::SegmentationService::Stub;

  // Nothing loaded yet.
  auto before = client.status();
  expect_header(before.header(), "segmentation.status");
  EXPECT_FALSE(before.loaded());
  EXPECT_EQ(before.model_set_id(), "orvane-ai-mask-v1");

  ai::LoadSegmentationModelsRequest load;
  load.set_model_directory(models.string());
  load.set_device("cpu");
  auto loaded =
      client.call<ai::LoadSegmentationModelsResponse>(&Stub::LoadSegmentationModels, load);
  expect_header(loaded.header(), "segmentation.load_models");

  auto status = client.status();
  EXPECT_TRUE(status.loaded());
  EXPECT_EQ(status.model_directory(), models.string());
  EXPECT_EQ(status.device(), "cpu");
  EXPECT_EQ(status.backend(), "onnxruntime-cpu");
  std::vector<std::string> roles;
  for (const auto& model : status.models()) {
    roles.push_back(model.role());
    EXPECT_EQ(model.device(), "cpu");
    EXPECT_GE(model.load_ms(), 0);
  }
  EXPECT_EQ(roles, (std::vector<std::string>{"encoder", "decoder", "head", "subject", "sky_head"}));

  // A session from pixels, then one from the cached key alone.
  const Picture picture = test_picture();
  auto first = client.start(picture, "e2e-picture");
  expect_header(first.header(), "segmentation.start_session");
  EXPECT_FALSE(first.from_cache());
  EXPECT_EQ(first.image_width(), kSide);
  ai::StartSegmentationSessionRequest by_key;
  by_key.set_image_key("e2e-picture");
  auto second =
      client.call<ai::StartSegmentationSessionResponse>(&Stub::StartSegmentationSession, by_key);
  expect_header(second.header(), "segmentation.start_session");
  EXPECT_TRUE(second.from_cache());
  EXPECT_EQ(second.encoder_ms(), 0);
  EXPECT_EQ(second.image_height(), kSide);
  EXPECT_EQ(status.session_count(), 0U);
  EXPECT_EQ(client.status().session_count(), 2U);

  // One click: three levels sorted by area, the selection on the best token (3 here).
  auto click = client.decode(one_click(first.session_id()));
  expect_header(click.header(), "segmentation.decode_prompt");
  ASSERT_EQ(click.masks_size(), 3);
  EXPECT_EQ(click.logit_size(), 256U);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(click.masks(i).logits_size(), 65536);
  EXPECT_LE(click.masks(0).area(), click.masks(1).area());
  EXPECT_LE(click.masks(1).area(), click.masks(2).area());
  EXPECT_EQ(click.masks(static_cast<int>(click.selected_index())).token(), 3U);

  ai::DecodeSegmentationPromptRequest boxed;
  boxed.set_session_id(second.session_id());
  auto* box = boxed.mutable_box();
  box->set_x0(0.9F);
  box->set_y0(0.6F);
  box->set_x1(0.7F);
  box->set_y1(0.4F);
  auto box_reply = client.decode(boxed);
  expect_header(box_reply.header(), "segmentation.decode_prompt");
  EXPECT_EQ(box_reply.masks_size(), 1);

  ai::DecodeSegmentationPromptRequest many = one_click(first.session_id());
  for (int i = 1; i < 64; ++i) *many.add_points() = point(i / 64.0F, 0.5F, i % 2 == 0);
  auto sixty_four = client.decode(many);
  expect_header(sixty_four.header(), "segmentation.decode_prompt");
  EXPECT_EQ(sixty_four.masks_size(), 1);
  *many.add_points() = point(0.5F, 0.5F);
  auto sixty_five = client.decode(many);
  expect_header(sixty_five.header(), "segmentation.decode_prompt", ai::AI_STATUS_INVALID_ARGUMENT,
                ai::AI_ERROR_INVALID_INPUT,
                "the prompt has 65 decoder points (a box counts 2); the limit is 64");
  EXPECT_EQ(sixty_five.masks_size(), 0);
  EXPECT_EQ(sixty_five.logit_size(), 256U);

  // Failures of every kind answer in the header with the gRPC status OK.
  auto unknown = client.decode(one_click("no-such-session"));
  expect_header(unknown.header(), "segmentation.decode_prompt", ai::AI_STATUS_INVALID_ARGUMENT,
                ai::AI_ERROR_SESSION_NOT_FOUND,
                "segmentation session no-such-session does not exist");
  EXPECT_EQ(unknown.logit_size(), 256U);
  ai::StartSegmentationSessionRequest uncached;
  uncached.set_image_key("never-sent");
  auto not_cached =
      client.call<ai::StartSegmentationSessionResponse>(&Stub::StartSegmentationSession, uncached);
  expect_header(not_cached.header(), "segmentation.start_session", ai::AI_STATUS_INVALID_ARGUMENT,
                ai::AI_ERROR_IMAGE_NOT_CACHED,
                "the segmentation image never-sent is not cached; send its pixels");
  auto no_task = client.task(first.session_id(), ai::SEGMENTATION_TASK_UNSPECIFIED);
  expect_header(no_task.header(), "segmentation.run_task", ai::AI_STATUS_INVALID_ARGUMENT,
                ai::AI_ERROR_INVALID_INPUT, "segmentation task 0 is not a task mask");

  // The task masks; each model result runs once for the image, whichever session asks.
  auto subject = client.task(first.session_id(), ai::SEGMENTATION_TASK_SUBJECT);
  expect_header(subject.header(), "segmentation.run_task");
  EXPECT_TRUE(subject.found());
  EXPECT_EQ(subject.mask_kind(), ai::SEGMENTATION_TASK_MASK_KIND_ALPHA);
  EXPECT_EQ(subject.mask_width(), 1024U);
  EXPECT_EQ(subject.alpha_values_size(), 1024 * 1024);
  EXPECT_GT(subject.mask_area(), 200U);  // the red block at a long edge of 1024: 16 x 16
  EXPECT_LE(subject.mask_area(), 256U);
  EXPECT_EQ(subject.mask_box().x1(), 1.0F);
  EXPECT_NEAR(subject.subject_score(), 0.9F, 1e-6);

  auto background = client.task(second.session_id(), ai::SEGMENTATION_TASK_BACKGROUND);
  expect_header(background.header(), "segmentation.run_task");
  EXPECT_TRUE(background.found());
  EXPECT_EQ(background.mask_area(), 1024U * 1024U - subject.mask_area());
  EXPECT_EQ(background.model_ms(), 0);

  auto sky = client.task(first.session_id(), ai::SEGMENTATION_TASK_SKY);
  expect_header(sky.header(), "segmentation.run_task");
  EXPECT_TRUE(sky.found());
  EXPECT_EQ(sky.mask_width(), 1024U);
  EXPECT_NEAR(sky.presence(), 0.125F, 0.01F);
  EXPECT_FLOAT_EQ(sky.presence_threshold(), 0.0005F);

  auto people = client.task(first.session_id(), ai::SEGMENTATION_TASK_PEOPLE);
  expect_header(people.header(), "segmentation.run_task");
  EXPECT_TRUE(people.found());
  ASSERT_EQ(people.people_size(), 1);
  EXPECT_EQ(people.people(0).index(), 0U);
  EXPECT_GT(people.people(0).subject_fraction(), 0.0F);
  EXPECT_EQ(people.model_ms(), 0);  // the Subject result is stored

  auto person = client.task(second.session_id(), ai::SEGMENTATION_TASK_PERSON, 0);
  expect_header(person.header(), "segmentation.run_task");
  EXPECT_TRUE(person.found()) << person.message();
  EXPECT_GT(person.model_ms(), 0);
  EXPECT_GT(person.mask_box().x0(), 0.7F);
  EXPECT_LT(person.mask_box().x1(), 0.85F);
  auto no_index = client.task(second.session_id(), ai::SEGMENTATION_TASK_PERSON);
  expect_header(no_index.header(), "segmentation.run_task", ai::AI_STATUS_INVALID_ARGUMENT,
                ai::AI_ERROR_INVALID_INPUT, "the Person task needs a person index");

  // The service's decode against a bare decoder run on the same inputs. A decode through the
  // service is a few milliseconds that a single scheduling hiccup doubles: the median of 7
  // rounds moved by a third between runs, that of 31 much less, for a third of a second.
  testing::BareDecoder bare(models, picture.pixels, kSide, kSide);
  seg::SegmentationPrompt prompt;
  prompt.points.push_back({0.79F, 0.47F, true});
  std::vector<double> decoder_ms;
  const auto [service_ms, bare_ms] = testing::interleaved_medians(
      31,
      [&] {
        const auto started = Clock::now();
        auto reply = client.decode(one_click(first.session_id()));
        EXPECT_EQ(reply.masks_size(), 3);
        decoder_ms.push_back(static_cast<double>(reply.decoder_ms()));
        return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      },
      [&] { return bare.decode_ms(prompt); });
  const auto& split = bare.start_split();
  std::printf(
      "decode through gRPC %.2f ms (engine decoder_ms %.0f), bare decoder session %.2f ms, "
      "ratio %.3f\n"
      "session start %ux%u: service encoder_ms %lld; in process: conversions %.1f ms, encoder "
      "%.1f ms, head %.1f ms, people %.1f ms\n",
      service_ms, testing::median(decoder_ms), bare_ms, service_ms / bare_ms, kSide, kSide,
      static_cast<long long>(first.encoder_ms()), split.conversions_ms, split.encoder_ms,
      split.head_ms, split.people_ms);
  ::testing::Test::RecordProperty("decode_ratio", std::to_string(service_ms / bare_ms));

  // The largest picture is accepted; a message over 64 MiB is refused before the handler.
  Picture large(4096, 4096, seg::testing::kBlack);
  auto large_start = client.start(large, "");
  expect_header(large_start.header(), "segmentation.start_session");
  std::printf("session start 4096x4096: service encoder_ms %lld\n",
              static_cast<long long>(large_start.encoder_ms()));
  ai::StartSegmentationSessionRequest too_large;
  too_large.set_width(1);
  too_large.set_height(1);
  too_large.set_rgb8_pixels(std::string(67108865, '\0'));
  grpc::Status refused;
  (void)client.call_status<ai::StartSegmentationSessionResponse>(&Stub::StartSegmentationSession,
                                                                 too_large, "e2e", refused);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::OUT_OF_RANGE) << refused.error_message();

  EXPECT_TRUE(client.end(first.session_id()));
  EXPECT_FALSE(client.end(first.session_id()));
  EXPECT_TRUE(client.end(second.session_id()));
  EXPECT_TRUE(client.end(large_start.session_id()));

  // Five starts at once (from the cache, so no encoder run spaces them out): exactly four
  // sessions open, the fifth is told the limit.
  std::vector<std::future<ai::StartSegmentationSessionResponse>> starts;
  for (int i = 0; i < 5; ++i) {
    starts.push_back(std::async(std::launch::async, [&] {
      return client.call<ai::StartSegmentationSessionResponse>(&Stub::StartSegmentationSession,
                                                               by_key);
    }));
  }
  int opened = 0;
  for (auto& started : starts) {
    auto reply = started.get();
    if (reply.header().status() == ai::AI_STATUS_OK) {
      ++opened;
    } else {
      expect_header(reply.header(), "segmentation.start_session", ai::AI_STATUS_INVALID_ARGUMENT,
                    ai::AI_ERROR_INVALID_INPUT,
                    "4 segmentation sessions are open; end a session before starting another "
                    "(limit 4)");
      EXPECT_EQ(reply.session_id(), "");
    }
  }
  EXPECT_EQ(opened, 4);
  EXPECT_EQ(client.status().session_count(), 4U);

  auto unloaded = client.call<ai::UnloadSegmentationModelsResponse>(
      &Stub::UnloadSegmentationModels, ai::UnloadSegmentationModelsRequest());
  expect_header(unloaded.header(), "segmentation.unload_models");
  auto after = client.status();
  EXPECT_FALSE(after.loaded());
  EXPECT_EQ(after.session_count(), 0U);
  EXPECT_EQ(after.cached_image_count(), 0U);
  auto gone = client.task(second.session_id(), ai::SEGMENTATION_TASK_SKY);
  expect_header(gone.header(), "segmentation.run_task", ai::AI_STATUS_PROVIDER_UNAVAILABLE,
                ai::AI_ERROR_MODEL_NOT_READY, "segmentation models are not loaded");

  // The README's round trip with Python grpcio, which loads and unloads the set itself.
  orvane::testing::ProcessOptions python;
  python.args = {ORVANE_SEGMENTATION_CLIENT, "--address", service.address(), "--models",
                 seg::testing::model_set("complete").string()};
  python.env["PYTHONPATH"] = ORVANE_SEGMENTATION_PY;
  const auto round_trip =
      orvane::testing::run_process(ORVANE_PYTHON3, python, std::chrono::seconds(120));
  EXPECT_EQ(round_trip.exit_code, 0) << round_trip.out << round_trip.err;
  EXPECT_NE(round_trip.out.find("subject: status 1 task segmentation.run_task"), std::string::npos)
      << round_trip.out;
}

}  // namespace
}  // namespace orvane::cortex
