#pragma once

// Assertions on a handler's Answer: the reply of one that must have succeeded, or the exact
// status of one that must have failed.

#include "server/handler.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace orvane::cortex::testing {

template <typename Response>
Response expect_ok(server::Answer<Response> answer) {
  if (!answer) {
    ADD_FAILURE() << "status " << answer.error().error_code() << ": "
                  << answer.error().error_message();
    return Response{};
  }
  return std::move(answer).value();
}

template <typename Response>
void expect_status(const server::Answer<Response>& answer, grpc::StatusCode code,
                   const std::string& message) {
  ASSERT_FALSE(answer.has_value()) << "expected status " << code << " \"" << message << "\"";
  EXPECT_EQ(answer.error().error_code(), code);
  EXPECT_EQ(answer.error().error_message(), message);
}

}  // namespace orvane::cortex::testing
