/*
 * Pins down the exact text of a start-up error report: the message, its causes and an optional
 * backtrace. It also covers how wrapping orders the causes, when the environment turns the
 * backtrace on, and the text made from a system error number.
 */
#include "base/startup_error.h"
#include "orvane/testing/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvane::cortex::base {
namespace {

StartupError without_trace(std::string message, std::vector<std::string> causes = {}) {
  StartupError error(std::move(message), std::move(causes));
  // The constructor captures a trace when the environment asks for one; clearing it keeps the
  // expected reports the same wherever the tests run.
  error.set_backtrace(std::nullopt);
  return error;
}

TEST(ErrorReport, Formats) {
  struct Case {
    StartupError error;
    std::string report;
  };
  // A single cause is indented by four spaces without a number. Several are numbered from 0,
  // right-aligned to five columns, so "   10:" lines up with "    9:", and their further lines are
  // indented by seven. An empty line inside a cause keeps its indent.
  const Case cases[] = {
      {without_trace("host must not be empty"), "Error: host must not be empty\n"},
      {without_trace("unknown argument --x\nusage: orvane_cortex"),
       "Error: unknown argument --x\nusage: orvane_cortex\n"},
      {without_trace("failed to load provider configs", {"bad profile"}),
       "Error: failed to load provider configs\n\nCaused by:\n    bad profile\n"},
      {without_trace("top", {"first", "second"}),
       "Error: top\n\nCaused by:\n    0: first\n    1: second\n"},
      {without_trace("top", {"line one\nline two\n\nline four"}),
       "Error: top\n\nCaused by:\n    line one\n    line two\n    \n    line four\n"},
      {without_trace("top", {"a\nb", "c"}),
       "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
      {without_trace("top", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}),
       "Error: top\n\nCaused by:\n    0: 0\n    1: 1\n    2: 2\n    3: 3\n    4: 4\n    5: 5\n"
       "    6: 6\n    7: 7\n    8: 8\n    9: 9\n   10: 10\n"},
      {without_trace("top", {"cause"}).set_backtrace("   0: f\n   1: g\n"),
       "Error: top\n\nCaused by:\n    cause\n\nStack backtrace:\n   0: f\n   1: g\n"},
      {without_trace("top").set_backtrace("   0: f"), "Error: top\n\nStack backtrace:\n   0: f\n"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(format_error_report(test.error), test.report);
  }
}

TEST(ErrorReport, WrappingKeepsTheLowerErrorAndItsCausesInOrder) {
  auto lower = without_trace("profile x is invalid", {"missing field model"});
  auto wrapped = StartupError::wrap("failed to load provider configs", lower);
  EXPECT_EQ(wrapped.message(), "failed to load provider configs");
  // The lower error's message becomes the first cause, ahead of the causes it already had.
  EXPECT_EQ(wrapped.causes(),
            (std::vector<std::string>{"profile x is invalid", "missing field model"}));
}

TEST(ErrorReport, BacktraceOnlyWhenTheEnvironmentAsksForIt) {
  for (auto [value, enabled] : std::initializer_list<std::pair<const char*, bool>>{
           {nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"full", true}}) {
    MapEnvironment env;
    // A null value leaves the variable unset, which is a different case from setting it to an
    // empty text.
    if (value) env.set("ORVANE_CORTEX_BACKTRACE", value);
    EXPECT_EQ(backtrace_enabled(env), enabled) << (value ? value : "unset");
  }

  // Removes the variable from the real environment, which the one-argument constructor reads, so a
  // setting in the caller's shell cannot change the result.
  const orvane::testing::ScopedEnv unset("ORVANE_CORTEX_BACKTRACE", std::nullopt);
  EXPECT_FALSE(StartupError("plain").backtrace());
  // The variable is set only while the constructor runs, so the checks below show that the trace
  // was captured then and kept in the error.
  const StartupError traced = [] {
    const orvane::testing::ScopedEnv asked("ORVANE_CORTEX_BACKTRACE", "1");
    return StartupError("traced");
  }();
  ASSERT_TRUE(traced.backtrace());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(traced.backtrace()->rfind("   0: ", 0), 0u);
  EXPECT_NE(format_error_report(traced).find("\n\nStack backtrace:\n   0: "), std::string::npos);
}

TEST(ErrorReport, OsErrorText) {
  // EAGAIN is 11 on Linux; both the wording and the number are the platform's.
  EXPECT_EQ(os_error_text(EAGAIN), "Resource temporarily unavailable (os error 11)");
}

}  // namespace
}  // namespace orvane::cortex::base
