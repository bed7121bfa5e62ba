/*
 * Calls the AiRuntimeServer handlers directly, with no gRPC transport between, and checks their
 * replies and side effects. A fixture gives the server a credential vault and a cancellation
 * registry that the tests also hold, so what a handler stored, expired or cancelled can be seen
 * from outside. The vault reads its time from a counter that moves only when a test advances it,
 * which makes expiry exact to the nanosecond.
 */
#include "server/ai_runtime/ai_runtime.h"

#include "service/image_analysis/mock_provider.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace orvane::cortex::server::ai_runtime {
namespace {

using namespace std::chrono_literals;
using service::ai_runtime::CredentialVault;

// Owns one server with its collaborators. The server is declared last and so destroyed first,
// before the fixture lets go of the vault and the registry.
struct Fixture {
  std::shared_ptr<std::atomic<CredentialVault::Instant::rep>> now =
      std::make_shared<std::atomic<CredentialVault::Instant::rep>>(1'000'000'000);
  std::shared_ptr<CredentialVault> vault;
  std::shared_ptr<service::ai_runtime::CancellationRegistry> registry =
      std::make_shared<service::ai_runtime::CancellationRegistry>();
  std::unique_ptr<AiRuntimeServer> server;

  explicit Fixture(std::optional<CredentialVault::Ttl> default_ttl = 3'600'000ms) {
    // The lambda captures a copy of the shared pointer, so the counter lives as long as the
    // vault's clock may read it.
    vault = std::make_shared<CredentialVault>(default_ttl, [now = now] {
      return CredentialVault::Instant(CredentialVault::Instant::duration(now->load()));
    });
    // The order matters to the list test, which expects the local provider at index 0 and the mock
    // at index 1.
    service::ai_runtime::CapabilityList capabilities{
        service::ai_runtime::local_semantic_capability("", 16),
        service::image_analysis::MockImageAnalysisProvider().capability()};
    server = std::make_unique<AiRuntimeServer>(capabilities, vault, registry);
  }
  // Adds a nanosecond count straight to the raw counter, which is correct only while Instant also
  // ticks in nanoseconds.
  void advance(std::chrono::nanoseconds d) { *now += d.count(); }

  // Reads the result without checking it, so use it only for registrations that must succeed; a
  // refused one, such as a negative ttl_ms, has no handle to return.
  std::string register_secret(std::string secret, std::int64_t ttl_ms) {
    orvane::ai::RegisterCredentialRequest request;
    request.set_provider_id("openrouter");
    request.set_secret(std::move(secret));
    request.set_ttl_ms(ttl_ms);
    auto result = server->handle_register_credential(std::move(request));
    return result->credential_handle();
  }
  bool revoke(const std::string& handle) {
    orvane::ai::RevokeCredentialRequest request;
    request.set_credential_handle(handle);
    return server->handle_revoke_credential(request).revoked();
  }
};

// The ids are compared with the caller's values; the remaining fields must keep their defaults,
// including an elapsed time of 0.
void expect_ok_header(const orvane::ai::AiResponseHeader& header, const std::string& request_id,
                      const std::string& task_id) {
  EXPECT_EQ(header.request_id(), request_id);
  EXPECT_EQ(header.task_id(), task_id);
  EXPECT_EQ(header.status(), orvane::ai::AI_STATUS_OK);
  EXPECT_EQ(header.error_code(), orvane::ai::AI_ERROR_NONE);
  EXPECT_EQ(header.error_message(), "");
  EXPECT_EQ(header.provider(), "");
  EXPECT_EQ(header.model_id(), "");
  EXPECT_EQ(header.elapsed_ms(), 0);
}

TEST(AiRuntimeHandlers, ListCapabilitiesEchoesTheHeaderAndCopiesTheList) {
  Fixture f;
  orvane::ai::ListCapabilitiesRequest bare;
  auto response = f.server->handle_list_capabilities(bare);
  expect_ok_header(response.header(), "", "");
  ASSERT_EQ(response.capabilities_size(), 2);
  EXPECT_EQ(response.capabilities(0).provider_id(), "local");
  EXPECT_EQ(response.capabilities(1).provider_id(), "mock");

  orvane::ai::ListCapabilitiesRequest with_header;
  with_header.mutable_header()->set_request_id("r-1");
  with_header.mutable_header()->set_task_id("t-1");
  // A credential reference in the header must not disturb the listing: the reply still carries the
  // two ids and an OK status.
  with_header.mutable_header()->set_credential_ref("ignored");
  expect_ok_header(f.server->handle_list_capabilities(with_header).header(), "r-1", "t-1");
}

TEST(AiRuntimeHandlers, RegisterRefusesANegativeLifetimeAndStoresNothing) {
  Fixture f;
  orvane::ai::RegisterCredentialRequest request;
  request.set_secret("sk-refused");
  request.set_ttl_ms(-1);
  auto result = f.server->handle_register_credential(std::move(request));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(result.error().error_message(), "ttl_ms must be >= 0");
  // Text that comes back from redact unchanged is the evidence that the vault did not take in the
  // refused secret.
  EXPECT_EQ(f.vault->redact("sk-refused"), "sk-refused");
}

TEST(AiRuntimeHandlers, RegisterLifetimes) {
  struct Case {
    const char* name;
    std::optional<CredentialVault::Ttl> default_ttl;
    std::int64_t ttl_ms;
    std::chrono::nanoseconds live_until;  // still live 1 ns before, gone at
  };
  const Case cases[] = {
      {"ttl 0 takes the one-hour default", 3'600'000ms, 0, 3'600'000ms},
      {"positive ttl is its own lifetime", 3'600'000ms, 1500, 1500ms},
      {"the largest ttl saturates", 3'600'000ms, INT64_MAX, std::chrono::nanoseconds::max()},
      {"no default: ttl 0 never expires", std::nullopt, 0, std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) {
    // A new fixture per case gives each its own vault default and restarts the clock, so time
    // advanced in one row does not age the next.
    Fixture f(c.default_ttl);
    orvane::ai::RegisterCredentialRequest request;
    request.mutable_header()->set_request_id("reg-1");
    request.set_secret("sk-1");
    request.set_ttl_ms(c.ttl_ms);
    auto result = f.server->handle_register_credential(std::move(request));
    ASSERT_TRUE(result.has_value()) << c.name;
    const auto& response = result.value();
    expect_ok_header(response.header(), "reg-1", "");
    const std::string handle = response.credential_handle();
    // The maximum serves as a marker for lifetimes that cannot be reached. Those cases jump 50
    // years ahead, which still fits a 64-bit nanosecond count, and skip the boundary check below.
    if (c.live_until == std::chrono::nanoseconds::max()) {
      f.advance(24h * 365 * 50);
      EXPECT_TRUE(f.vault->resolve(handle).ok()) << c.name;
      continue;
    }
    // Pins the boundary to one tick. With ttl 1500 ms the credential resolves at 1,499,999,999 ns
    // after registration and no longer at 1,500,000,000 ns.
    f.advance(c.live_until - 1ns);
    EXPECT_TRUE(f.vault->resolve(handle).ok()) << c.name;
    f.advance(1ns);
    EXPECT_FALSE(f.vault->resolve(handle).ok()) << c.name;
  }
}

TEST(AiRuntimeHandlers, RevokeAnswersTrueOnceAndFalseForExpiredOrUnknown) {
  Fixture f;
  const std::string live = f.register_secret("sk-live", 0);
  EXPECT_TRUE(f.revoke(live));
  // The first revocation removed the credential, so the same handle is now treated like one that
  // never existed.
  EXPECT_FALSE(f.revoke(live));
  EXPECT_FALSE(f.revoke("not-a-handle"));

  const std::string expiring = f.register_secret("sk-short", 10);
  // Advancing by exactly the lifetime is enough to expire it. Revoking then answers false, and
  // resolving gives Unknown rather than a separate error for expiry.
  f.advance(10ms);
  EXPECT_FALSE(f.revoke(expiring));
  EXPECT_EQ(f.vault->resolve(expiring).error(), service::ai_runtime::CredentialError::Unknown);
}

TEST(AiRuntimeHandlers, CancelTaskUsesTheBodysRequestId) {
  Fixture f;
  // Both registrations are kept in variables, so that their receivers can show which of the two
  // tasks was cancelled.
  auto named = f.registry->register_task("running-task");
  auto unnamed = f.registry->register_task("");

  orvane::ai::CancelTaskRequest request;
  // Sets the id in the header only; the body has its own request_id field, which is still empty
  // and is the one that selects the task.
  request.mutable_header()->set_request_id("running-task");
  request.mutable_header()->set_task_id("cancel-1");
  auto response = f.server->handle_cancel_task(request);
  expect_ok_header(response.header(), "running-task", "cancel-1");
  EXPECT_TRUE(response.cancelled()) << "the empty body id names the task registered under \"\"";
  EXPECT_EQ(unnamed.receiver().status(), runtime::oneshot::Status::ready);
  EXPECT_EQ(named.receiver().status(), runtime::oneshot::Status::pending);

  // Now the body names the task as well, so the one left pending above is cancelled, and a repeat
  // finds nothing more to cancel.
  request.set_request_id("running-task");
  EXPECT_TRUE(f.server->handle_cancel_task(request).cancelled());
  EXPECT_FALSE(f.server->handle_cancel_task(request).cancelled()) << "already cancelled";
}

TEST(AiRuntimeHandlers, EachHandlerLogsOneInfoEventOnArrivalAndNoSecret) {
  Fixture f;
  logging::LogCapture capture;
  f.server->handle_list_capabilities({});
  f.register_secret("sk-never-logged", 0);
  orvane::ai::RegisterCredentialRequest refused;
  // The line break must reach the log as a backslash and an n, which keeps the event on one line.
  refused.set_provider_id("anthropic\nINFO forged line");
  refused.set_secret("sk-refused-never-logged");
  // This request is refused, yet its arrival is still logged, because the event is written whether
  // or not the lifetime is accepted.
  refused.set_ttl_ms(-1);
  EXPECT_FALSE(f.server->handle_register_credential(std::move(refused)).has_value());
  orvane::ai::RegisterCredentialRequest huge;
  // An id of 1,000,000 bytes must be logged as its first 256 characters plus a note of the full
  // length.
  huge.set_provider_id(std::string(1'000'000, 'p'));
  huge.set_secret("sk-huge-never-logged");
  huge.set_ttl_ms(-1);
  EXPECT_FALSE(f.server->handle_register_credential(std::move(huge)).has_value());
  f.revoke("x");
  f.server->handle_cancel_task({});

  std::vector<std::string> messages;
  for (const auto& event : capture.events_for(kAiRuntimeLogTarget)) {
    EXPECT_EQ(event.level, spdlog::level::info);
    messages.push_back(event.message);
  }
  // Compares the whole list, so a missing, extra or reordered event fails as well as a changed
  // text.
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "received ListCapabilities request",
                "received RegisterCredential request for provider openrouter",
                "received RegisterCredential request for provider anthropic\\nINFO forged line",
                "received RegisterCredential request for provider " + std::string(256, 'p') +
                    "\u2026 (cut, 1000000 bytes)",
                "received RevokeCredential request",
                "received CancelTask request",
            }));
  // Looks at events from all log targets, not just the handlers' own. Each secret registered above
  // contains "never-logged", so one search covers the accepted and the refused ones.
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.message.find("never-logged"), std::string::npos) << event.message;
  }
}

}  // namespace
}  // namespace orvane::cortex::server::ai_runtime
