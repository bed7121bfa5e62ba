#pragma once

#include <string_view>

namespace orvane::platform {

// Whether `text` shows as what it is wherever it is printed: valid UTF-8 (no overlong forms,
// surrogates or values past U+10FFFF) holding no control character (C0, DEL or C1), no format
// character (Unicode's category Cf: the bidirectional controls that reorder what follows them,
// zero-width and invisible characters, tags) and no line or paragraph separator. A path or name
// that a consent prompt, a log or an error file shows must be such text, or the reader sees
// something other than what is used.
bool is_plain_text(std::string_view text);

// Whether `name` is a plain file name: plain text (see above), not empty, not "." or "..", and
// without "/" or white space of any kind.
bool is_plain_file_name(std::string_view name);

}  // namespace orvane::platform
