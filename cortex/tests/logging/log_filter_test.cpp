/*
 * Checks how directive text becomes a log filter and which level that filter then gives a target.
 * Parsing yields a filter or a refusal, so the tables here cover accepted text and rejected text
 * separately. Reading from the environment always yields a filter, with info standing in where
 * parsing would refuse.
 */
#include "logging/log_filter.h"

#include <gtest/gtest.h>

namespace orvane::cortex::logging {
namespace {

using spdlog::level::level_enum;
namespace level = spdlog::level;

struct Case {
  const char* directives;
  const char* target;
  level_enum expected;
};

// Targets that no directive covers are off, not info, unless the text also holds a bare level,
// which applies to the rest. When two directives name the same target, the later one wins:
// "a=warn,a=debug" gives debug.
TEST(LogFilter, DirectivesGiveEachTargetItsLevel) {
  const Case cases[] = {
      {"debug", "orvane_cortex::bootstrap", level::debug},
      {"INFO", "grpc", level::info},
      {"warn", "x", level::warn},
      {"Warning", "x", level::warn},
      {"error", "x", level::err},
      {"trace", "x", level::trace},
      {"off", "x", level::off},
      // A target covers its module path and everything beneath it, nothing else.
      {"orvane_cortex::server=debug", "orvane_cortex::server", level::debug},
      {"orvane_cortex::server=debug", "orvane_cortex::server::health", level::debug},
      {"orvane_cortex::server=debug", "orvane_cortex::serverless", level::off},
      {"orvane_cortex::server=debug", "orvane_cortex", level::off},
      {"orvane_cortex::server=debug", "grpc", level::off},
      {"info,orvane_cortex::server=warn", "orvane_cortex::server::semantic", level::warn},
      {"info,orvane_cortex::server=warn", "orvane_cortex::bootstrap", level::info},
      // The most specific directive wins, whatever the order.
      {"orvane_cortex::server::health=error,orvane_cortex=trace", "orvane_cortex::server::health",
       level::err},
      {"orvane_cortex::server::health=error,orvane_cortex=trace",
       "orvane_cortex::server::ai_runtime", level::trace},
      {"orvane_cortex::logging=trace", "orvane_cortex::logging", level::trace},
      {"orvane_cortex::logging=trace", "orvane_cortex::bootstrap", level::off},
      {"a=warn,a=debug", "a", level::debug},
      {"warn,debug", "a", level::debug},
      {" info , grpc = error ,", "grpc", level::err},
      {"grpc=off,debug", "grpc", level::off},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.directives) + " / " + test.target);
    auto filter = LogFilter::parse(test.directives);
    // The next line dereferences the filter, so a refused text has to end the test here.
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->level_for(test.target), test.expected);
  }
}

TEST(LogFilter, UnparsableTextIsRejected) {
  // One bad directive refuses the whole text: "info,x=nope" does not fall back to its valid
  // "info". Empty entries are tolerated only beside a real directive, so " , " alone fails. A
  // module path without "=level" is refused too.
  for (const char* directives : {"", " , ", "verbose", "a=loud", "=info", "a=b=c", "a b=info",
                                 "[span]=info", "a=", "info,x=nope", "orvane_cortex::server"}) {
    EXPECT_FALSE(LogFilter::parse(directives)) << directives;
  }
}

TEST(LogFilter, EnvironmentUnsetOrUnparsableMeansInfo) {
  struct EnvCase {
    // nullopt leaves the variable unset, a separate case from setting it to empty text.
    std::optional<std::string> value;
    level_enum for_bootstrap;
  };
  const EnvCase cases[] = {
      {std::nullopt, level::info}, {"", level::info},
      {"nonsense=", level::info},  {std::string("debug\xff"), level::info},
      {"debug", level::debug},     {"orvane_cortex=warn", level::warn},
  };
  for (const auto& test : cases) {
    base::MapEnvironment env;
    if (test.value) env.set("SPDLOG_LEVEL", *test.value);
    EXPECT_EQ(LogFilter::from_env(env).level_for("orvane_cortex::bootstrap"), test.for_bootstrap)
        << test.value.value_or("unset");
  }
  // A default-constructed filter matches the environment's fallback.
  EXPECT_EQ(LogFilter().level_for("anything"), level::info);
}

}  // namespace
}  // namespace orvane::cortex::logging
