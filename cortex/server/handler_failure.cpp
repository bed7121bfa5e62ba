/*
 * Turns failed handlers and pool jobs into a log warning and an INTERNAL status, and tells
 * abandoned tasks from failed ones. Exceptions are sorted by rethrowing and catching them here, so
 * the pointers passed in must not be null.
 */
#include "server/handler_failure.h"

#include "logging/logging.h"
#include "runtime/poisonable_mutex.h"

#include <asio/error.hpp>

#include <string>
#include <system_error>

namespace orvane::cortex::server {

grpc::Status handler_failure(const std::exception_ptr& failure, std::string_view method,
                             std::string_view log_target) {
  logging::warn(log_target, "handler failed", {{"method", std::string(method)}});
  try {
    std::rethrow_exception(failure);
  } catch (const runtime::LockPoisoned& poisoned) {
    return grpc::Status(grpc::StatusCode::INTERNAL, poisoned.what());
  } catch (...) {
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, std::string(kHandlerFailedText));
}

void log_blocking_job_failure(std::string_view failure, std::string_view method,
                              std::string_view log_target) {
  // Matched by its text, so a job skipped for a departed client must carry exactly kCallEnded to
  // stay out of the log.
  if (failure == kCallEnded) return;
  logging::warn(log_target, "blocking job failed",
                {{"method", std::string(method)}, {"error", std::string(failure)}});
}

grpc::Status blocking_job_failure(std::string_view failure, std::string_view method,
                                  std::string_view log_target) {
  log_blocking_job_failure(failure, method, log_target);
  return grpc::Status(grpc::StatusCode::INTERNAL, std::string(kHandlerFailedText));
}

bool is_abandonment(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    // Only the aborted code counts; a system_error with another code, such as a connection reset,
    // yields false.
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace orvane::cortex::server
