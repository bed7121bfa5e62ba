/*
 * Runs small bodies through run_on_server_thread and checks what the caller gets back: nothing on
 * success, the body's own StartupError, or a fixed error when an exception escapes. The bodies
 * write into locals of the test by reference, so the tests rely on the call returning only after
 * the body has ended. The last test feeds format_panic_report directly.
 */
#include "server_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "base/panic.h"

namespace orvane::cortex {
namespace {

TEST(ServerThread, RunsTheBodyOnANamedThreadWithA64MiBStack) {
  std::string os_name;
  std::size_t stack_size = 0;
  bool other_thread = false;
  pthread_t caller = ::pthread_self();
  auto result = run_on_server_thread([&]() -> std::optional<base::StartupError> {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    os_name = name;
    pthread_attr_t attributes;
    ::pthread_getattr_np(::pthread_self(), &attributes);
    ::pthread_attr_getstacksize(&attributes, &stack_size);
    ::pthread_attr_destroy(&attributes);
    other_thread = !::pthread_equal(caller, ::pthread_self());
    return std::nullopt;
  });
  EXPECT_FALSE(result);
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(os_name, "orvane-cortex-s");
  // Linux keeps 15 characters of a thread name plus the final null, so the 20 characters of
  // orvane-cortex-server are cut after its first s.
  EXPECT_EQ(os_thread_name(kServerThreadName), "orvane-cortex-s");
  EXPECT_GE(stack_size, 67108864u);
}

TEST(ServerThread, ReturnsTheBodysErrorUnchanged) {
  auto result = run_on_server_thread([] {
    return std::optional<base::StartupError>(
        base::StartupError("failed to load provider configs", {"why"}));
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message(), "failed to load provider configs");
  EXPECT_EQ(result->causes(), std::vector<std::string>{"why"});
}

TEST(ServerThread, AnEscapedFailureIsReportedAndBecomesThePanickedError) {
  int line = 0;
  ::testing::internal::CaptureStderr();
  auto result = run_on_server_thread([&]() -> std::optional<base::StartupError> {
    // Names the line of the panic call, so the two statements must stay on adjacent lines.
    line = __LINE__ + 1;
    base::panic("initializing rolling file appender failed: Is a directory (os error 21)");
  });
  // Taken before the assertions, because a failing ASSERT would return with stderr still captured.
  std::string reported = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message(), "orvane_cortex server thread panicked");
  EXPECT_TRUE(result->causes().empty());
  EXPECT_EQ(reported, "thread 'orvane-cortex-server' panicked at server_thread_test.cpp:" +
                          std::to_string(line) +
                          ":\ninitializing rolling file appender failed: Is a directory (os error "
                          "21)\n");
}

TEST(ServerThread, PanicReportsForOtherFailures) {
  EXPECT_EQ(format_panic_report("t", std::make_exception_ptr(std::runtime_error("plain"))),
            "thread 't' panicked:\nplain\n");
  // An int has no what(), so the report falls back to a fixed text.
  EXPECT_EQ(format_panic_report("t", std::make_exception_ptr(42)),
            "thread 't' panicked:\nunknown failure\n");
}

}  // namespace
}  // namespace orvane::cortex
