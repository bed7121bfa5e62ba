/*
 * Reduces the bytes of a server-sent event body to one final JSON response or one error. Bytes
 * collect in the splitter's buffer, leave it as views of whole blocks, become an event's fields,
 * and are then parsed as JSON that either updates the stream's state or ends the stream. The views
 * point into the buffer, so the blocks of one chunk have to be read before the next chunk is
 * appended. The state gathers text and the last error across events, because the closing event may
 * lack the text and a broken-off stream needs something to report.
 */
#include "service/providers/openai_codex_oauth/sse_stream.h"

#include "base/unicode_text.h"
#include "service/provider_config/json_document.h"
#include "service/providers/http_util/reply_fields.h"

namespace orvane::cortex::service::providers::openai_codex_oauth {

using http_util::Json;

namespace {

constexpr std::size_t kEventExcerptChars = 220;
constexpr std::size_t kLastErrorExcerptChars = 700;

// An empty block counts as blank too, which is what a second blank line in a row produces.
bool is_ascii_blank(std::string_view block) {
  return block.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

// Steps by each decoded character's length, so the result is the offset where the first
// undecodable sequence starts.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto decoded = base::text::decode_utf8_at(bytes, pos);
    if (!decoded) return pos;
    pos += decoded->length;
  }
  return std::nullopt;
}

// Null for anything but an object, so callers can ask without checking the type first. The pointer
// leads into `object` and lasts only as long as it does.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

const std::string* string_at(const Json& value, std::string_view pointer) {
  const Json* found = http_util::resolve_pointer(value, pointer);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> event_type(const SseEvent& event, const Json& data) {
  // The "event:" line wins over the "type" member of the data; an empty "event:" line counts as
  // none.
  if (event.event && !event.event->empty()) return *event.event;
  if (const Json* type = member(data, "type"); type && type->is_string())
    return type->get<std::string>();
  return std::nullopt;
}

}  // namespace

std::optional<image_analysis::ProviderError> SseSplitter::append(std::string_view chunk) {
  // What earlier blocks took is dropped once per chunk, not once per block.
  buffer_.erase(0, consumed_);
  // Both offsets index into the buffer and must move with the erased front: consumed 10, line
  // start 14, scanned 20 become 0, 4, 10. Neither can wrap, since consumed_ <= line_start_ <=
  // scanned_ holds after every step.
  line_start_ -= consumed_;
  scanned_ -= consumed_;
  consumed_ = 0;
  // The chunk is compared first so that the subtraction cannot wrap. The erase above has to come
  // earlier, or blocks already handed out would count against the limit.
  if (chunk.size() > kMaxStreamBytes || buffer_.size() > kMaxStreamBytes - chunk.size()) {
    return image_analysis::ProviderError::upstream("Codex SSE event exceeded " +
                                                   std::to_string(kMaxStreamBytes) + " bytes");
  }
  buffer_.append(chunk);
  return std::nullopt;
}

// For "data: a\n\n" the feed at 7 ends a line with content, the feed at 8 ends an empty one, and
// the result is bytes 0 to 7: the block keeps the line feed of its last line.
std::optional<std::string_view> SseSplitter::next_block() {
  const std::string_view all = buffer_;
  while (true) {
    const auto feed = all.find('\n', scanned_);
    if (feed == std::string_view::npos) {
      // The next call searches only bytes that arrive later. line_start_ stays put, so a line
      // split across chunks is still cut as a whole.
      scanned_ = all.size();
      return std::nullopt;
    }
    const std::string_view line = all.substr(line_start_, feed - line_start_);
    const std::size_t block_start = consumed_;
    const std::size_t block_end = line_start_;
    line_start_ = feed + 1;
    scanned_ = feed + 1;
    // The test runs only once the line feed is there, so a CR and LF that arrive in different
    // chunks still make one blank line.
    if (line.empty() || line == "\r") {
      // Only the offset moves; the bytes stay until the next append, which keeps the returned view
      // valid.
      consumed_ = feed + 1;
      return all.substr(block_start, block_end - block_start);
    }
  }
}

std::string_view SseSplitter::tail() const { return std::string_view(buffer_).substr(consumed_); }

image_analysis::ProviderResult<SseEvent> parse_sse_block(std::string_view block) {
  // The offset in the message counts from the start of this block, not of the stream.
  if (const auto bad = first_invalid_utf8(block)) {
    return image_analysis::ProviderError::invalid_response(
        "Codex SSE block was not valid UTF-8: invalid byte at offset " + std::to_string(*bad));
  }
  SseEvent event;
  std::optional<std::string> data;
  std::size_t start = 0;
  // A final line without a line feed is read too, after which start is size + 1 and the loop ends.
  // A block ending in a line feed gives one more, empty line, which matches no field.
  while (start <= block.size()) {
    const auto feed = block.find('\n', start);
    std::string_view line =
        block.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    start = feed == std::string_view::npos ? block.size() + 1 : feed + 1;
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= 6 && line.starts_with("event:")) {
      event.event = std::string(base::text::trim_unicode_whitespace(line.substr(6)));
    } else if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      // Only one space belongs to the field syntax; "data:  x" keeps the second one.
      if (value.starts_with(' ')) value.remove_prefix(1);
      // The optional tells no data line from an empty one: two bare "data:" lines give "\n", none
      // gives no data at all.
      if (data) {
        *data += '\n';
        *data += value;
      } else {
        data = std::string(value);
      }
    }
  }
  event.data = std::move(data);
  return event;
}

std::optional<image_analysis::ProviderResult<Json>> parse_sse_event(CodexStreamState& state,
                                                                    const SseEvent& event) {
  if (!event.data) return std::nullopt;
  // This marker is not JSON and has to be caught before the parse. It does not end the stream by
  // itself.
  if (base::text::trim_unicode_whitespace(*event.data) == "[DONE]") return std::nullopt;
  auto parsed = provider_config::parse_json_document(
      *event.data, provider_config::JsonErrorText::kind_and_position);
  if (!parsed) {
    return image_analysis::ProviderError::invalid_response(
        "Codex SSE event was not valid JSON: " + parsed.error() +
        "; event excerpt: " + http_util::excerpt(*event.data, kEventExcerptChars));
  }
  const Json& data = *parsed;
  const auto type = event_type(event, data);
  // The member's presence is enough, whatever the event is called. The stream goes on after an
  // error event; the error is only kept for the message of a stream that never completes.
  if (type == "error" || member(data, "error")) {
    state.last_error = data;
    return std::nullopt;
  }
  if (type == "response.output_text.done") {
    if (const Json* text = member(data, "text"); text && text->is_string()) {
      const auto& value = text->get_ref<const std::string&>();
      if (value.size() > kMaxStreamBytes) {
        return image_analysis::ProviderError::upstream("Codex SSE completed text exceeded " +
                                                       std::to_string(kMaxStreamBytes) + " bytes");
      }
      // Replaces earlier completed text, while deltas are appended, so each is measured against
      // the limit on its own.
      state.completed_text = value;
    }
  }
  if (type == "response.output_text.delta") {
    if (const Json* delta = member(data, "delta"); delta && delta->is_string()) {
      const auto& value = delta->get_ref<const std::string&>();
      // The subtraction cannot wrap as long as output_text grows only here, behind this check.
      // With 4194300 bytes held, a delta of 4 bytes fits and one of 5 is refused.
      if (value.size() > kMaxStreamBytes - state.output_text.size()) {
        return image_analysis::ProviderError::upstream("Codex SSE output text exceeded " +
                                                       std::to_string(kMaxStreamBytes) + " bytes");
      }
      state.output_text += value;
    }
  }
  const Json* response = member(data, "response");
  if (!response) return std::nullopt;
  state.last_response = *response;
  const std::string* status = string_at(*response, "/status");
  // Either sign of completion will do, but both need the "response" member: an event named
  // "response.completed" without it has already returned above.
  if (type == "response.completed" || (status && *status == "completed"))
    return image_analysis::ProviderResult<Json>(fill_output_text(state, *response));
  return std::nullopt;
}

Json fill_output_text(const CodexStreamState& state, Json response) {
  const std::string* text = nullptr;
  // Completed text is preferred to the joined deltas; an empty one falls back to them.
  if (state.completed_text && !state.completed_text->empty()) {
    text = &*state.completed_text;
  } else if (!state.output_text.empty()) {
    text = &state.output_text;
  }
  if (!text) return response;
  // Any string in these places counts as text, even an empty one, and leaves the response
  // untouched. Only the first content part of the first output item is looked at.
  if (string_at(response, "/output_text") || string_at(response, "/output/0/content/0/text") ||
      string_at(response, "/output/0/content/0/output_text")) {
    return response;
  }
  // A null response becomes an object so that the text has somewhere to go; an array or scalar is
  // returned as it came.
  if (response.is_null()) response = Json::object();
  if (response.is_object()) response["output_text"] = *text;
  return response;
}

image_analysis::ProviderError finish_sse_response(const CodexStreamState& state) {
  std::string message = "Codex SSE stream ended without a completed response.";
  if (state.last_error) {
    // Redaction works on the whole JSON value, before it is shortened to an excerpt.
    message +=
        " Last error: " + http_util::excerpt_json(http_util::redact_reasoning(*state.last_error),
                                                  kLastErrorExcerptChars);
  }
  return image_analysis::ProviderError::invalid_response(std::move(message));
}

std::optional<image_analysis::ProviderResult<Json>> CodexStreamReader::push(
    std::string_view chunk) {
  if (auto refused = append(chunk))
    return image_analysis::ProviderResult<Json>(std::move(*refused));
  // Drains every complete block of the chunk, but stops at the first one that ends the stream;
  // blocks behind it are not read.
  while (const auto block = next_block()) {
    if (auto end = read_block(*block)) return end;
  }
  return std::nullopt;
}

image_analysis::ProviderResult<Json> CodexStreamReader::finish() {
  // A last event that lacks its closing blank line can still deliver the final response. An empty
  // or blank rest leads to the failure.
  if (auto end = read_block(tail())) return std::move(*end);
  return unfinished();
}

std::optional<image_analysis::ProviderError> CodexStreamReader::append(std::string_view chunk) {
  return splitter_.append(chunk);
}

std::optional<std::string_view> CodexStreamReader::next_block() { return splitter_.next_block(); }

std::string_view CodexStreamReader::tail() const { return splitter_.tail(); }

std::optional<image_analysis::ProviderResult<Json>> CodexStreamReader::read_block(
    std::string_view block) {
  // Blank blocks are dropped before the UTF-8 and JSON checks, so extra blank lines between events
  // are no error.
  if (is_ascii_blank(block)) return std::nullopt;
  auto event = parse_sse_block(block);
  if (!event.ok()) return image_analysis::ProviderResult<Json>(event.error());
  return parse_sse_event(state_, event.value());
}

image_analysis::ProviderError CodexStreamReader::unfinished() const {
  return finish_sse_response(state_);
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
