#pragma once

// Texts that arrive with a request (ids, directories, device texts) are shown back in error
// texts and log lines; a request may be 64 MiB, so what is shown is cut.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::cortex::base {
namespace text {

inline constexpr std::size_t kEchoLimit = 256;

// `text` unchanged up to `limit` bytes; a longer one keeps its first `limit` bytes or fewer
// (never half a UTF-8 character) followed by "… (cut, {n} bytes)", {n} its whole length.
std::string cut_text(std::string_view text, std::size_t limit);

// `text` cut at kEchoLimit bytes.
inline std::string echo_text(std::string_view text) { return cut_text(text, kEchoLimit); }

// `text` escaped for one log line (escape_controls), then cut to `limit` bytes of its escaped
// form (never inside an escape or a character) with the cut's mark as cut_text writes it, {n}
// the whole text's length. The bound holds for what is written, however many control
// characters the text carries, and only the part shown is read.
std::string escaped_cut(std::string_view text, std::size_t limit);

// The same for the head of a longer text, `whole_length` bytes long, that was cut before it came
// here (to bound the work done on it): always ends with the cut's mark, {n} the whole length.
std::string escaped_head(std::string_view head, std::size_t limit, std::size_t whole_length);

// `text` escaped and cut at kEchoLimit bytes: a client's text in a log line.
inline std::string escaped_echo(std::string_view text) { return escaped_cut(text, kEchoLimit); }

}  // namespace text
}  // namespace orvane::cortex::base
