#include "server/image_analysis/response_headers.h"

#include "base/echo_text.h"
#include "base/unicode_text.h"
#include "logging/logging.h"

#include <string>

namespace orvane::cortex::server::image_analysis {

namespace ai = orvane::ai;
using service::image_analysis::FailureStatus;

ai::AiResponseHeader success_header(const ai::AiRequestHeader& request, std::string_view provider,
                                    std::string_view model_id, std::int64_t elapsed_ms) {
  ai::AiResponseHeader header;
  header.set_request_id(request.request_id());
  header.set_task_id(request.task_id());
  header.set_status(ai::AI_STATUS_OK);
  header.set_error_code(ai::AI_ERROR_NONE);
  header.set_provider(std::string(provider));
  header.set_model_id(std::string(model_id));
  header.set_elapsed_ms(elapsed_ms);
  return header;
}

namespace {

// Past every excerpt a provider's failure quotes (700 characters and a label), within what any
// client reads.
constexpr std::size_t kMaxFailureMessageBytes = 3072;

// A client's id as a log line shows it: no more of it read than the line can show, cleaned (so a
// secret's start that the cut left is masked too), then escaped and cut to what the line shows,
// so control characters cannot make it longer. The mark of a cut counts the whole id.
std::string cut_id(const service::ai_runtime::SecretList& secrets, std::string_view id) {
  const std::string_view head =
      id.substr(0, base::text::utf8_prefix_length(id, base::text::kEchoLimit));
  const std::string cleaned = service::ai_runtime::clean_secrets(head, secrets);
  if (head.size() == id.size()) return base::text::escaped_echo(cleaned);
  return base::text::escaped_head(cleaned, base::text::kEchoLimit, id.size());
}

}  // namespace

ai::AiResponseHeader failure_header(service::ai_runtime::CredentialVault& vault,
                                    const ai::AiRequestHeader& request,
                                    const FailureStatus& failure, std::string_view provider,
                                    std::string_view model_id, std::int64_t elapsed_ms) {
  // One look at the vault's secrets for every text of the failure.
  const auto stored = vault.secrets();
  const service::ai_runtime::SecretList& secrets = stored->list();
  // Bounded before it is cleaned: a message may quote a provider, and neither the cleaning nor
  // the client's reply should cost what a provider chose to send.
  std::string message =
      service::ai_runtime::bounded_clean(failure.message, kMaxFailureMessageBytes, secrets);
  // The other texts of the line come from the client; they are cleaned too, so that no stored
  // secret reaches a log whatever a client sends.
  logging::warn(kImageAnalysisLogTarget, "image analysis request failed",
                {{"request_id", cut_id(secrets, request.request_id())},
                 {"task_id", cut_id(secrets, request.task_id())},
                 {"provider", cut_id(secrets, provider)},
                 {"model", cut_id(secrets, model_id)},
                 {"status", std::to_string(failure.status)},
                 {"error_code", std::to_string(failure.code)},
                 {"elapsed_ms", std::to_string(elapsed_ms)},
                 {"error", message}});
  ai::AiResponseHeader header;
  header.set_request_id(request.request_id());
  header.set_task_id(request.task_id());
  header.set_status(failure.status);
  header.set_error_code(failure.code);
  header.set_error_message(std::move(message));
  header.set_provider(std::string(provider));
  header.set_model_id(std::string(model_id));
  header.set_elapsed_ms(elapsed_ms);
  return header;
}

FailureStatus no_provider_failure() {
  return {ai::AI_STATUS_UNSUPPORTED_TASK, ai::AI_ERROR_TASK_UNKNOWN,
          "no provider registered for the requested provider_id"};
}

FailureStatus payload_failure(std::string_view subject, std::uint64_t length, std::uint64_t limit) {
  return {ai::AI_STATUS_PAYLOAD_TOO_LARGE, ai::AI_ERROR_PAYLOAD_DECODE,
          std::string(subject) + " is " + std::to_string(length) + " bytes; provider limit is " +
              std::to_string(limit) + " bytes"};
}

FailureStatus cancelled_failure() {
  return {ai::AI_STATUS_CANCELLED, ai::AI_ERROR_CANCELLED_BY_CLIENT, "task cancelled by client"};
}

FailureStatus timeout_failure(std::string_view message) {
  return {ai::AI_STATUS_DEADLINE_EXCEEDED, ai::AI_ERROR_PROVIDER_TIMEOUT, std::string(message)};
}

FailureStatus schema_failure() {
  return service::image_analysis::provider_error_status(
      service::image_analysis::ProviderError::schema_validation());
}

}  // namespace orvane::cortex::server::image_analysis
