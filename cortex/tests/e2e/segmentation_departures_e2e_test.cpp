// The real program with clients that leave: a session start whose answer never reaches its
// client (it grants the reply no room and leaves at its deadline) ends the session it opened, so
// its place under the four-session limit comes free; a task whose client leaves while the
// model runs leaves the image's results usable by every later task, in the same session, in
// another client's session from the cache and in a fresh session with the same key.

#include "segmentation.grpc.pb.h"
#include "tests/service/segmentation/segmentation_test_support.h"
#include "tests/support/no_room_call.h"
#include "tests/support/service_process.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex {
namespace {

namespace ai = orvane::ai;
namespace seg = service::segmentation;
using namespace std::chrono_literals;
using seg::testing::Picture;
using Clock = std::chrono::steady_clock;
using Stub = ai::SegmentationService::Stub;

// A client on a connection of its own, each call with `deadline`.
class Client {
 public:
  explicit Client(const std::string& address) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    args.SetInt("orvane.test.own_connection", static_cast<int>(++connections_));
    stub_ = ai::SegmentationService::NewStub(
        grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
  }

  template <typename Response, typename Request>
  grpc::Status call(grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                    const Request& request, Response& response,
                    std::chrono::microseconds deadline = 60s) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    return ((*stub_).*method)(&context, request, &response);
  }

  // The session's id; fails the test when the start does not open one.
  std::string start(const ai::StartSegmentationSessionRequest& request) {
    ai::StartSegmentationSessionResponse response;
    const grpc::Status status = call(&Stub::StartSegmentationSession, request, response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.header().status(), ai::AI_STATUS_OK) << response.header().error_message();
    return response.session_id();
  }

  grpc::Status task(const std::string& session, ai::SegmentationTask task,
                    ai::RunSegmentationTaskResponse& response,
                    std::chrono::microseconds deadline = 60s) {
    ai::RunSegmentationTaskRequest request;
    request.set_session_id(session);
    request.set_task(task);
    return call(&Stub::RunSegmentationTask, request, response, deadline);
  }

  std::uint32_t session_count() {
    ai::GetSegmentationStatusResponse response;
    EXPECT_TRUE(
        call(&Stub::GetSegmentationStatus, ai::GetSegmentationStatusRequest(), response).ok());
    return response.session_count();
  }

  void end(const std::string& session) {
    ai::EndSegmentationSessionRequest request;
    request.set_session_id(session);
    ai::EndSegmentationSessionResponse response;
    EXPECT_TRUE(call(&Stub::EndSegmentationSession, request, response).ok());
    EXPECT_TRUE(response.ended()) << session;
  }

 private:
  static inline int connections_ = 0;
  std::unique_ptr<Stub> stub_;
};

ai::StartSegmentationSessionRequest start_request(const Picture& picture, const std::string& key) {
  ai::StartSegmentationSessionRequest request;
  request.set_width(static_cast<std::uint32_t>(picture.width));
  request.set_height(static_cast<std::uint32_t>(picture.height));
  request.set_rgb8_pixels(std::string(picture.pixels.begin(), picture.pixels.end()));
  request.set_image_key(key);
  return request;
}

ai::StartSegmentationSessionRequest cached_request(const std::string& key) {
  ai::StartSegmentationSessionRequest request;
  request.set_image_key(key);
  return request;
}

class SegmentationDeparturesE2e : public ::testing::Test {
 protected:
  SegmentationDeparturesE2e() {
    ai::LoadSegmentationModelsRequest load;
    load.set_model_directory(seg::testing::model_set("complete").string());
    load.set_device("cpu");
    ai::LoadSegmentationModelsResponse loaded;
    EXPECT_TRUE(client_.call(&Stub::LoadSegmentationModels, load, loaded).ok());
    EXPECT_EQ(loaded.header().status(), ai::AI_STATUS_OK) << loaded.header().error_message();
  }

  testing::ServiceProcess service_{{.binary = ORVANE_CORTEX_BINARY, .args = {}, .env = {}}};
  Client client_{service_.address()};
};

TEST_F(SegmentationDeparturesE2e, StartsWhoseAnswerNeverArrivedFreeTheirPlaces) {
  constexpr auto kDeadline = 1500ms;
  const auto request = start_request(Picture(64, 48, seg::testing::kRed), "no-room");
  // The image is encoded and cached once first, so the starts below answer well within their
  // deadline even on a busy machine.
  client_.end(client_.start(request));
  const std::string start = request.SerializeAsString();
  std::vector<std::future<testing::NoRoomOutcome>> calls;
  for (int i = 0; i < 2; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return testing::call_granting_no_room(
          service_.port(), "/orvane.ai.SegmentationService/StartSegmentationSession", start,
          kDeadline);
    }));
  }
  for (auto& call : calls) {
    const testing::NoRoomOutcome outcome = call.get();
    ASSERT_TRUE(outcome.connected);
    EXPECT_TRUE(outcome.reply_began) << "the start ran and its answer was on its way";
    EXPECT_FALSE(outcome.message_arrived);
  }
  const auto left = Clock::now();

  // Within 2 s of the clients' departure both places are free again.
  while (client_.session_count() != 0 && Clock::now() - left < 2s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(client_.session_count(), 0U);
  std::vector<std::string> sessions;
  for (int i = 0; i < 4; ++i) sessions.push_back(client_.start(cached_request("no-room")));
  EXPECT_EQ(client_.session_count(), 4U);
  ai::StartSegmentationSessionResponse fifth;
  ASSERT_TRUE(client_.call(&Stub::StartSegmentationSession, cached_request("no-room"), fifth).ok());
  EXPECT_EQ(fifth.header().error_message(),
            "4 segmentation sessions are open; end a session before starting another (limit 4)");
}

TEST_F(SegmentationDeparturesE2e, ATaskWhoseClientLeftLeavesTheImagesResultsUsable) {
  const Picture picture(1024, 768, seg::testing::kBlue);
  const ai::SegmentationTask tasks[] = {ai::SEGMENTATION_TASK_SUBJECT, ai::SEGMENTATION_TASK_SKY};
  const double shares[] = {0.1, 0.3, 0.6};  // of the task's run time
  int key_number = 0;
  for (const ai::SegmentationTask task : tasks) {
    // The model's run time on a picture of this size, from sessions of their own: the second
    // run, once the model is warm.
    std::chrono::milliseconds run_time{};
    for (int probe_run = 0; probe_run < 2; ++probe_run) {
      const std::string probe = client_.start(start_request(picture, ""));
      ai::RunSegmentationTaskResponse measured;
      ASSERT_TRUE(client_.task(probe, task, measured).ok());
      ASSERT_EQ(measured.header().status(), ai::AI_STATUS_OK) << measured.header().error_message();
      run_time = std::chrono::milliseconds(std::max<std::int64_t>(measured.model_ms(), 1));
      client_.end(probe);
    }

    for (const double share : shares) {
      const std::string key = "departed-" + std::to_string(++key_number);
      SCOPED_TRACE(ai::SegmentationTask_Name(task) + " left after " + std::to_string(share) +
                   " of " + std::to_string(run_time.count()) + " ms");
      const std::string session = client_.start(start_request(picture, key));
      ai::RunSegmentationTaskResponse departed;
      const auto deadline = std::chrono::duration_cast<std::chrono::microseconds>(run_time * share);
      const grpc::Status left = client_.task(session, task, departed, deadline);
      // A tenth of the run surely ends first; a larger share may see the run finish on a
      // busy machine, which must leave the results as usable.
      if (share < 0.2) {
        EXPECT_EQ(left.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << left.error_message();
      }

      const auto answers = [&](Client& client, const std::string& on) {
        ai::RunSegmentationTaskResponse response;
        const grpc::Status status = client.task(on, task, response);
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(response.header().status(), ai::AI_STATUS_OK)
            << response.header().error_message();
      };
      answers(client_, session);
      Client other(service_.address());
      const std::string cached = other.start(cached_request(key));
      answers(other, cached);
      client_.end(session);
      other.end(cached);
      const std::string fresh = client_.start(start_request(picture, key));
      answers(client_, fresh);
      client_.end(fresh);
    }
  }
}

}  // namespace
}  // namespace orvane::cortex
