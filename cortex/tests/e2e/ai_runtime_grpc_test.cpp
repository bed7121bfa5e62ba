// The AI runtime service of the real orvane_cortex, called over gRPC as the editor calls it.

#include "ai_runtime.grpc.pb.h"
#include "orvane/testing/child_process.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvane::cortex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace ai = orvane::ai;

// A port the system just handed out on loopback, free again once the socket closes.
int reserve_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to pick a free port; bind leaves 0 in the local struct, so the choice
  // has to be read back with getsockname.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
  // getsockname reads this as the buffer size and overwrites it with the size used, so it must be
  // set before the call.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is stored in network byte order: 50051 (0xC383) read unconverted on a little-endian
  // machine would come out as 0x83C3, 33731.
  return ntohs(address.sin_port);
}

// Protobuf keeps repeated enums as ints; a plain vector lets one EXPECT_EQ check count, values and
// order together.
std::vector<int> kinds(const google::protobuf::RepeatedField<int>& values) { return {values.begin(), values.end()}; }

// GoogleTest builds a new fixture for each test, so each has its own server process, and no
// credential or log line carries over from another test.
class AiRuntimeOverGrpc : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(ORVANE_TEST_SCRATCH) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what a run that ended before TearDown may have left under the same test name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const int port = reserve_port();
    orvane::testing::ProcessOptions options;
    // The capabilities test expects this 2048 back as the local entry's max_payload_bytes, so the
    // two must change together.
    options.args = {"--port", std::to_string(port), "--max-message-bytes", "2048"};
    // The log test matches plain lines that start with INFO, so both the level and the absence of
    // colour codes are pinned here.
    options.env["SPDLOG_LEVEL"] = "info";
    options.env["NO_COLOR"] = "1";
    options.working_dir = dir_;
    server_ = std::make_unique<orvane::testing::ChildProcess>(ORVANE_CORTEX_BINARY, options);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // A fatal failure in SetUp skips the test body but still runs TearDown, so no test uses a null
    // stub_ and the directory is still removed.
    ASSERT_TRUE(server_->wait_for_stdout("starting orvane_cortex on " + address, 20s)) << server_->stderr_so_far();
    auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    // CreateChannel connects lazily; waiting here keeps connection time out of the tests' own call
    // deadlines.
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s)) << server_->stderr_so_far();
    // The stub shares ownership of the channel, so the local variable may go out of scope.
    stub_ = ai::AiRuntimeService::NewStub(channel);
  }
  void TearDown() override {
    // The process object goes before the directory it works in, and the error_code overload keeps
    // a failed removal from throwing.
    server_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A ClientContext serves one call only, so each call takes a new one; used as a temporary, it
  // lives until the blocking call returns. The deadline turns a hung server into a failed status.
  static std::unique_ptr<grpc::ClientContext> context() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + 10s);
    return ctx;
  }

  std::string register_secret(const std::string& secret, std::int64_t ttl_ms) {
    ai::RegisterCredentialRequest request;
    request.set_provider_id("openrouter");
    request.set_secret(secret);
    request.set_ttl_ms(ttl_ms);
    ai::RegisterCredentialResponse response;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    const auto status = stub_->RegisterCredential(context().get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.credential_handle();
  }

  bool revoke(const std::string& handle) {
    ai::RevokeCredentialRequest request;
    request.set_credential_handle(handle);
    ai::RevokeCredentialResponse response;
    // An unknown handle is still an OK call; only the returned flag tells whether something was
    // revoked.
    EXPECT_TRUE(stub_->RevokeCredential(context().get(), request, &response).ok());
    return response.revoked();
  }

  fs::path dir_;
  std::unique_ptr<orvane::testing::ChildProcess> server_;
  std::unique_ptr<ai::AiRuntimeService::Stub> stub_;
};

TEST_F(AiRuntimeOverGrpc, ListCapabilitiesWithoutAHeaderListsLocalThenProvidersThenMock) {
  ai::ListCapabilitiesResponse response;
  ASSERT_TRUE(stub_->ListCapabilities(context().get(), ai::ListCapabilitiesRequest(), &response).ok());
  const auto& header = response.header();
  EXPECT_EQ(header.request_id(), "");
  EXPECT_EQ(header.task_id(), "");
  EXPECT_EQ(header.status(), ai::AI_STATUS_OK);
  EXPECT_EQ(header.error_code(), ai::AI_ERROR_NONE);
  EXPECT_EQ(header.elapsed_ms(), 0);

  // The first and last entries are read by index below, so two must exist for them to be different
  // ones.
  ASSERT_GE(response.capabilities_size(), 2);
  const auto& local = response.capabilities(0);
  EXPECT_EQ(local.task_id(), "semantic.embed_*");
  EXPECT_EQ(local.provider_id(), "local");
  EXPECT_EQ(local.model_id(), "") << "started without a model";
  EXPECT_EQ(kinds(local.input_kinds()), (std::vector<int>{ai::AI_INPUT_IMAGE, ai::AI_INPUT_THUMBNAIL}));
  EXPECT_EQ(kinds(local.output_kinds()), (std::vector<int>{ai::AI_OUTPUT_EMBEDDING}));
  EXPECT_TRUE(local.supports_batch());
  EXPECT_TRUE(local.supports_cancel());
  EXPECT_FALSE(local.requires_credential());
  EXPECT_EQ(local.max_payload_bytes(), 2048);

  const auto& mock = response.capabilities(response.capabilities_size() - 1);
  EXPECT_EQ(mock.task_id(), "image_understanding.describe");
  EXPECT_EQ(mock.provider_id(), "mock");
  EXPECT_EQ(mock.model_id(), "orvane-mock");
  const std::vector<int> image_inputs{ai::AI_INPUT_THUMBNAIL, ai::AI_INPUT_PREVIEW, ai::AI_INPUT_IMAGE};
  EXPECT_EQ(kinds(mock.input_kinds()), image_inputs);
  EXPECT_EQ(kinds(mock.output_kinds()), (std::vector<int>{ai::AI_OUTPUT_CAPTION, ai::AI_OUTPUT_TAGS}));
  EXPECT_FALSE(mock.supports_batch());
  EXPECT_TRUE(mock.supports_cancel());
  EXPECT_FALSE(mock.requires_credential());
  EXPECT_EQ(mock.max_payload_bytes(), 0);

  // Between them: a describe and a score entry per eligible model of the loaded profiles.
  const int between = response.capabilities_size() - 2;
  // Entries are read in pairs: with 6 in all, between is 4 and i takes 1 and 3, pairing (1,2) and
  // (3,4) and leaving 5 to the mock. An odd count would pair a describe entry with the mock. With
  // no eligible model the loop does not run.
  ASSERT_EQ(between % 2, 0);
  for (int i = 1; i < 1 + between; i += 2) {
    const auto& describe = response.capabilities(i);
    const auto& score = response.capabilities(i + 1);
    EXPECT_EQ(describe.task_id(), "image_understanding.describe");
    EXPECT_EQ(score.task_id(), "image_rating.score");
    EXPECT_EQ(score.provider_id(), describe.provider_id());
    EXPECT_EQ(score.model_id(), describe.model_id());
    EXPECT_EQ(kinds(describe.input_kinds()), image_inputs);
    EXPECT_EQ(kinds(score.output_kinds()), (std::vector<int>{ai::AI_OUTPUT_SCORE}));
    EXPECT_GT(describe.max_payload_bytes(), 0);
    EXPECT_EQ(score.requires_credential(), describe.requires_credential());
  }
}

TEST_F(AiRuntimeOverGrpc, CredentialsRegisterRevokeOnceAndRefuseNegativeLifetimes) {
  // Built by hand because register_secret expects success. The refusal comes as the gRPC status
  // itself, not as a field of the response.
  ai::RegisterCredentialRequest negative;
  negative.set_provider_id("openrouter");
  negative.set_secret("sk-negative-ttl");
  negative.set_ttl_ms(-1);
  ai::RegisterCredentialResponse ignored;
  const auto refused = stub_->RegisterCredential(context().get(), negative, &ignored);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "ttl_ms must be >= 0");

  // Zero is the lowest lifetime accepted, the boundary next to the refused -1.
  const std::string handle = register_secret("sk-live-secret", 0);
  // A UUID in text form is 32 hex digits and 4 hyphens; index 14 (8+1+4+1) holds the version
  // digit. The size is asserted first because that index is read next.
  ASSERT_EQ(handle.size(), 36u);
  EXPECT_EQ(handle[14], '4');
  EXPECT_TRUE(revoke(handle));
  EXPECT_FALSE(revoke(handle));
  // Well formed but never issued: it gets the same answer as a handle already revoked.
  EXPECT_FALSE(revoke("00000000-0000-4000-8000-000000000000"));
}

TEST_F(AiRuntimeOverGrpc, CancelTaskNamesTheTaskByTheBodysRequestId) {
  ai::CancelTaskRequest request;
  request.mutable_header()->set_request_id("cancel-call-1");
  request.mutable_header()->set_task_id("t");
  // This id differs from the header's so the test can tell them apart: the header's ids are
  // echoed, this one is looked up. Finding no such task is not an error.
  request.set_request_id("no-such-task");
  ai::CancelTaskResponse response;
  ASSERT_TRUE(stub_->CancelTask(context().get(), request, &response).ok());
  EXPECT_EQ(response.header().request_id(), "cancel-call-1");
  EXPECT_EQ(response.header().task_id(), "t");
  EXPECT_EQ(response.header().status(), ai::AI_STATUS_OK);
  EXPECT_FALSE(response.cancelled());
}

TEST_F(AiRuntimeOverGrpc, EachCallLogsItsArrivalAndNoSecret) {
  ai::ListCapabilitiesResponse capabilities;
  ASSERT_TRUE(stub_->ListCapabilities(context().get(), ai::ListCapabilitiesRequest(), &capabilities).ok());
  const std::string handle = register_secret("sk-do-not-log-me", 0);
  revoke(handle);
  ai::CancelTaskResponse cancelled;
  ASSERT_TRUE(stub_->CancelTask(context().get(), ai::CancelTaskRequest(), &cancelled).ok());

  // Each text ends in a newline, so anything appended to the message, such as a handle, would
  // break the match. Output arrives separately from the replies, hence the wait.
  for (const char* line : {"INFO received ListCapabilities request\n",
                           "INFO received RegisterCredential request for provider openrouter\n",
                           "INFO received RevokeCredential request\n", "INFO received CancelTask request\n"}) {
    EXPECT_TRUE(server_->wait_for_stdout(line, 5s)) << line << "\n" << server_->stdout_so_far();
  }
  // Checked after the waits, when the registration line is known to have arrived; earlier, the
  // secret could be missing just because nothing had been read yet.
  EXPECT_EQ(server_->stdout_so_far().find("sk-do-not-log-me"), std::string::npos);
}

}  // namespace
}  // namespace orvane::cortex
