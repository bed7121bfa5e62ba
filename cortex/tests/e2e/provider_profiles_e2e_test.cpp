// Provider profiles at start-up of the real orvane_cortex: a profile directory that cannot be
// read ends start-up with the error report and exit code 1; a missing one is an info line;
// the capability list is built from the loaded profiles.

#include "ai_runtime.grpc.pb.h"
#include "orvane/testing/child_process.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "tests/support/service_process.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace orvane::cortex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace ai = orvane::ai;

// Each test has a scratch directory of its own and, where it calls start(), a server of its own. A
// test first writes its profiles, then calls start(), and after that reads the results through
// capabilities() and logged(), both of which need the running server. The test for a failing
// start-up runs the program directly instead, because there the process is expected to end by
// itself.
class ProviderProfilesAtStartup : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = scratch_.path(); }
  // Drops the server while the scratch directory still exists. For a test that never called
  // start() the pointer is null and this does nothing.
  void TearDown() override { server_.reset(); }

  // Starts the program with the profile directory and waits until it listens.
  void start(const fs::path& profile_dir) {
    server_ = std::make_unique<testing::ServiceProcess>(testing::ServiceOptions{
        ORVANE_CORTEX_BINARY, {"--provider-config-dir", profile_dir.string()}, {}});
    // The stub is built on the server's channel, so the server has to exist first.
    stub_ = ai::AiRuntimeService::NewStub(server_->channel());
  }

  // Each entry of ListCapabilities as "task provider model access limit".
  std::vector<std::string> capabilities() {
    grpc::ClientContext context;
    // The deadline makes an unresponsive service a test failure, not an endless wait.
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    ai::ListCapabilitiesResponse response;
    // A failed call is recorded but doesn't stop the test; the response is then normally empty,
    // and so is the returned list, which the callers' own checks will also report.
    EXPECT_TRUE(stub_->ListCapabilities(&context, ai::ListCapabilitiesRequest(), &response).ok());
    std::vector<std::string> out;
    for (const auto& c : response.capabilities()) {
      out.push_back(c.task_id() + " " + c.provider_id() + " " + c.model_id() + " " +
                    (c.requires_credential() ? "credential" : "open") + " " +
                    std::to_string(c.max_payload_bytes()));
    }
    return out;
  }

  // Profiles are loaded before the server starts, so their lines precede the start line.
  bool logged(const std::string& line) const {
    return server_->output().find(line) != std::string::npos;
  }

  static void write(const fs::path& file, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a program is started on it.
    std::ofstream(file, std::ios::binary) << text;
  }

  // Declared first and so destroyed last, after the members that may still use files beneath it.
  orvane::testing::TempDir scratch_;
  fs::path dir_;
  std::unique_ptr<testing::ServiceProcess> server_;
  std::unique_ptr<ai::AiRuntimeService::Stub> stub_;
};

TEST_F(ProviderProfilesAtStartup, ADirectoryThatCannotBeListedEndsStartUpWithTheCause) {
  // A regular file makes a path that exists but cannot be listed, which separates this case from
  // the missing directory. Listing it gives ENOTDIR, number 20 on Linux.
  const auto not_a_directory = dir_ / "profiles.txt";
  write(not_a_directory, "x");
  orvane::testing::ProcessOptions options;
  options.args = {"--port", "0", "--provider-config-dir", not_a_directory.string()};
  options.env["ORVANE_CORTEX_BACKTRACE"] = std::nullopt;
  options.working_dir = dir_;
  const auto result = orvane::testing::run_process(ORVANE_CORTEX_BINARY, options, 20s);
  // Fatal, because the exit code and output of a run that was cut off would say nothing about the
  // error report.
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, std::optional<int>(1));
  // The whole error output is compared, so an extra line fails the test as surely as a missing
  // one.
  EXPECT_EQ(
      result.err,
      "Error: failed to load provider configs\n\nCaused by:\n    provider config read failed (" +
          not_a_directory.string() + "): Not a directory (os error 20)\n");
  // Profiles load before the start line is logged, so a load failure must leave no trace of it.
  EXPECT_EQ(result.out.find("starting orvane_cortex"), std::string::npos);
}

// The order counts, since the expected list is built from it and compared position by position. A
// provider with two models, such as opencode_go_openai, has one row for each.
const std::vector<std::pair<std::string, std::string>> kBuiltinModels = {
    {"openrouter", "qwen/qwen3.7-plus"},
    {"volcengine_ark", "doubao-seed-2-0-lite-260428"},
    {"volcengine_ark_coding", "doubao-seed-2.0-lite"},
    {"opencode_go_anthropic", "qwen3.7-plus"},
    {"opencode_go_openai", "kimi-k2.7-code"},
    {"opencode_go_openai", "kimi-k2.7"},
    {"ccswitch_anthropic", "ccswitch-routed"},
    {"ccswitch_openai", "ccswitch-routed"},
    {"openai_codex_oauth", "gpt-5.3-codex"}};

// One model yields two entries, description before rating, matching the order in which the service
// lists them.
void add_model_entries(std::vector<std::string>& out, const std::string& provider,
                       const std::string& model, const std::string& access,
                       const std::string& limit) {
  for (const char* task : {"image_understanding.describe", "image_rating.score"}) {
    out.push_back(std::string(task) + " " + provider + " " + model + " " + access + " " + limit);
  }
}

TEST_F(ProviderProfilesAtStartup, AMissingDirectoryIsAnInfoLineAndTheBuiltInsAreListed) {
  const auto missing = dir_ / "no-such-dir";
  start(missing);
  EXPECT_TRUE(
      logged("provider config dir " + missing.string() + " does not exist; using built-ins only"))
      << server_->output();
  // The two spaces after "local" are intended: this entry has an empty model id.
  std::vector<std::string> expected = {"semantic.embed_* local  open 16777216"};
  for (const auto& [provider, model] : kBuiltinModels) {
    // The prefix covers both ccswitch providers, the built-ins here that need no credential;
    // 4194304 is 4 MiB.
    add_model_entries(expected, provider, model,
                      provider.starts_with("ccswitch") ? "open" : "credential", "4194304");
  }
  expected.push_back("image_understanding.describe mock orvane-mock open 0");
  // Comparing whole vectors also catches surplus entries: 1 embedding entry, 9 models with 2
  // tasks, and 1 mock make 20.
  EXPECT_EQ(capabilities(), expected);
}

TEST_F(ProviderProfilesAtStartup, UserProfilesReplaceBuiltInsAndBadFilesAreSkipped) {
  const auto profiles = dir_ / "profiles";
  fs::create_directories(profiles);
  // The fields that show up in the listing are the provider id, the model slug, auth type "none",
  // which becomes "open", and max_image_bytes, which becomes the limit of 1000.
  const std::string profile = R"({
    "schema_version": 1, "provider_id": "openrouter", "display_name": "Mine", "driver": "openai_chat_compatible",
    "base_url": "http://localhost:9/v1", "endpoint": "/chat/completions",
    "auth": {"type": "none", "credential_slot": "local"}, "defaults": {"model": "local-vision"},
    "structured_output": {"mode": "tool"}, "response": {},
    "limits": {"timeout_ms": 60000, "max_image_bytes": 1000, "max_output_tokens": 100},
    "models": [{"slug": "local-vision", "display_name": "Local", "live_confirmed": true}]})";
  write(profiles / "openrouter.json", profile);
  // A lone brace is truncated JSON, so this file fails in parsing, before any field is looked at.
  write(profiles / "broken.json", "{");
  start(profiles);
  // The match stops after "parse error: ", leaving the parser's own wording free to change.
  EXPECT_TRUE(logged("skipping user provider config " + (profiles / "broken.json").string() +
                     ": parse error: "))
      << server_->output();
  const auto listed = capabilities();
  // Fatal, because the next checks index entries 1 and 2, which a shorter list would not have.
  ASSERT_GE(listed.size(), 3u);
  // Entry 0 is the embedding one. The user's profile takes the place of the built-in openrouter,
  // which comes first among the models, and so appears at 1 and 2.
  EXPECT_EQ(listed[1], "image_understanding.describe openrouter local-vision open 1000");
  EXPECT_EQ(listed[2], "image_rating.score openrouter local-vision open 1000");
  // One single-model provider replaced another, so the total stays at 20; a profile added beside
  // the built-in would give 22.
  EXPECT_EQ(listed.size(), 20u);
}

TEST_F(ProviderProfilesAtStartup, AFifoAndADeviceBesideAProfileAreSkippedWithoutWaiting) {
  const auto profiles = dir_ / "profiles";
  fs::create_directories(profiles);
  orvane::testing::make_fifo(profiles /
                             "a.json");  // opened for reading, it would wait for a writer
  fs::create_symlink("/dev/zero", profiles / "b.json");  // read, it would never end
  // A good profile beside the two bad entries shows that skipping them doesn't end the loading of
  // the rest.
  write(profiles / "c.json", R"({
    "schema_version": 1, "provider_id": "good", "display_name": "Good", "driver": "openai_chat_compatible",
    "base_url": "http://localhost:9/v1", "endpoint": "/chat/completions",
    "auth": {"type": "none", "credential_slot": "local"}, "defaults": {"model": "local-vision"},
    "structured_output": {"mode": "tool"}, "response": {},
    "limits": {"timeout_ms": 60000, "max_image_bytes": 1000, "max_output_tokens": 100},
    "models": [{"slug": "local-vision", "display_name": "Local", "live_confirmed": true}]})");
  // The clock starts before start(), so the measured time includes loading the profiles, where a
  // blocking read would show.
  const auto began = std::chrono::steady_clock::now();
  start(profiles);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  for (const char* name : {"a.json", "b.json"}) {
    EXPECT_TRUE(logged("skipping user provider config " + (profiles / name).string() +
                       ": not a regular file"))
        << server_->output();
  }
  const auto listed = capabilities();
  // Looked up by value, since this provider replaces no built-in and its position is not part of
  // what is tested.
  EXPECT_NE(std::find(listed.begin(), listed.end(),
                      "image_understanding.describe good local-vision open 1000"),
            listed.end());
}

}  // namespace
}  // namespace orvane::cortex
