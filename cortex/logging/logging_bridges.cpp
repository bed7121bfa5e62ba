// gRPC core and protobuf write their own diagnostics to stderr unless told otherwise; here they
// become events of the service's pipeline, filtered and formatted like every other event.
// gRPC core's information and debug lines are trace events: what it reports is about
// connections and calls (a client's unsupported compression, a malformed time-out header, the
// poller it picked at start), which end at most one call and which the service answers itself.
// Its errors are error events: they may say why the server stopped doing something (accepting,
// reading), and nothing else would.

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include "logging/logging.h"

namespace orvane::cortex::logging {
namespace {

constexpr std::string_view kGrpcTarget = "grpc";
constexpr std::string_view kProtobufTarget = "protobuf";

void log_from_grpc(gpr_log_func_args* args) {
  const auto level =
      args->severity == GPR_LOG_SEVERITY_ERROR ? spdlog::level::err : spdlog::level::trace;
  emit(level, kGrpcTarget, args->message ? args->message : "");
}

void log_from_protobuf(google::protobuf::LogLevel severity, const char*, int,
                       const std::string& message) {
  spdlog::level::level_enum level = spdlog::level::err;
  if (severity == google::protobuf::LOGLEVEL_INFO) level = spdlog::level::info;
  if (severity == google::protobuf::LOGLEVEL_WARNING) level = spdlog::level::warn;
  emit(level, kProtobufTarget, message);
}

// Every line when the filter shows gRPC's trace, else as few as gRPC allows.
gpr_log_severity grpc_severity_for(spdlog::level::level_enum level) {
  return level <= spdlog::level::trace ? GPR_LOG_SEVERITY_DEBUG : GPR_LOG_SEVERITY_ERROR;
}

}  // namespace

void install_library_log_bridges(const LogFilter& filter, const base::Environment& env) {
  // gRPC drops messages below its verbosity before they reach us; let the filter decide.
  if (!env.get("GRPC_VERBOSITY"))
    gpr_set_log_verbosity(grpc_severity_for(filter.level_for(kGrpcTarget)));
  gpr_set_log_function(&log_from_grpc);
  google::protobuf::SetLogHandler(&log_from_protobuf);
}

}  // namespace orvane::cortex::logging
