#pragma once

// The Responses event stream reduced to one final response object.
//
// Events end at the first blank line, whether lines end in LF or CR LF, and the bytes are
// scanned once as they arrive. At most 4 MiB of an unfinished event, 4 MiB of delta text and
// 4 MiB of completed text are held. A "response.completed" event (or any event whose response
// has the status "completed") ends the stream at once; a stream whose body ends before that is
// a failure, whatever text it carried, with the last error event's excerpt when it had one.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/providers/http_util/excerpts.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::openai_codex_oauth {

inline constexpr std::size_t kMaxStreamBytes = 4194304;

struct SseEvent {
  std::optional<std::string> event;  // the last "event:" line, trimmed
  std::optional<std::string> data;   // the "data:" lines joined with LF
};

// Cuts the body into blocks at blank lines, remembering how far it has looked.
class SseSplitter {
 public:
  // Upstream when the unfinished bytes plus the chunk pass 4194304; nothing is added then.
  std::optional<image_analysis::ProviderError> append(std::string_view chunk);
  // The next complete block, without its blank line; valid until the next append.
  std::optional<std::string_view> next_block();
  // At the end of the body: the unfinished rest.
  std::string_view tail() const;

 private:
  std::string buffer_;
  std::size_t consumed_ = 0;    // bytes of blocks already handed out
  std::size_t line_start_ = 0;  // where the line being received starts
  std::size_t scanned_ = 0;     // bytes already searched for a line feed
};

// One block's fields; InvalidResponse when the block is not UTF-8.
image_analysis::ProviderResult<SseEvent> parse_sse_block(std::string_view block);

// What the events of one stream have left so far.
struct CodexStreamState {
  std::string output_text;                    // the deltas
  std::optional<std::string> completed_text;  // the last "response.output_text.done" text
  std::optional<http_util::Json> last_response;
  std::optional<http_util::Json> last_error;
};

// Nothing to go on, the final response, or the error that ends the stream.
std::optional<image_analysis::ProviderResult<http_util::Json>> parse_sse_event(
    CodexStreamState& state, const SseEvent& event);

// The response with the streamed text as "output_text", unless it already carries text.
http_util::Json fill_output_text(const CodexStreamState& state, http_util::Json response);

// The failure of a stream that ended before a completed response.
image_analysis::ProviderError finish_sse_response(const CodexStreamState& state);

// The whole stream: chunks in, one final response or one error out. `push` and `finish` read
// every event on the calling thread; a caller that reads large events elsewhere takes the
// steps one by one and may hand the reader, with a block it gave out, to another thread, one
// thread at a time.
class CodexStreamReader {
 public:
  // Nothing to go on; else the stream's end.
  std::optional<image_analysis::ProviderResult<http_util::Json>> push(std::string_view chunk);
  // The body has ended: the unfinished rest as a last event, then the failure.
  image_analysis::ProviderResult<http_util::Json> finish();

  // Upstream when the unfinished bytes plus the chunk pass 4194304; nothing is added then.
  std::optional<image_analysis::ProviderError> append(std::string_view chunk);
  // The next complete block; valid until the next append.
  std::optional<std::string_view> next_block();
  // The unfinished rest, at the end of the body.
  std::string_view tail() const;
  // One block (blank ones included) read into the stream's state: nothing to go on, else the
  // stream's end.
  std::optional<image_analysis::ProviderResult<http_util::Json>> read_block(std::string_view block);
  // The failure of a stream whose body ended before a completed response.
  image_analysis::ProviderError unfinished() const;

 private:
  SseSplitter splitter_;
  CodexStreamState state_;
};

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
