#pragma once

// The one answer to a handler that ends by an exception, whichever service and whichever
// handler shape: the warning "handler failed" with the method's name at the service's log
// target, and status 13. The status text is fixed ("internal error"), so nothing of the
// exception reaches the client; a lock that an earlier holder left poisoned is the one
// exception whose text is answered, because it is a fixed text that names the lock.

#include <grpcpp/support/status.h>

#include <exception>
#include <string_view>

namespace orvane::cortex::server {

inline constexpr std::string_view kHandlerFailedText = "internal error";

grpc::Status handler_failure(const std::exception_ptr& failure, std::string_view method,
                             std::string_view log_target);

// The failure text of a pool job that was not run because its call had ended (its client
// left) before a thread took it up: nobody hears the answer, so it is not logged as a failure.
inline constexpr std::string_view kCallEnded = "the call ended before its job started";

// The warning of blocking work whose job failed (it threw, or never ran because the pool shut
// down), which the handler holds as the job's failure text rather than as an exception: "blocking
// job failed" with the method's name and that text at the service's log target. Handlers whose
// answer to such a failure is a text of their own log with this and answer as before.
void log_blocking_job_failure(std::string_view failure, std::string_view method,
                              std::string_view log_target);

// The same warning, and the failure policy's answer: status 13 "internal error".
grpc::Status blocking_job_failure(std::string_view failure, std::string_view method,
                                  std::string_view log_target);

// True when `failure` is the unwinding of a task that was abandoned where it waited.
bool is_abandonment(const std::exception_ptr& failure);

}  // namespace orvane::cortex::server
