#pragma once

#include <string_view>

namespace orvane::platform {

// Whether `text` is valid UTF-8 holding no control character (C0, DEL or C1).
bool is_free_of_control_characters(std::string_view text);

// Whether `name` is a plain file name, one that shows as what it is wherever it is printed:
// valid UTF-8, not empty, not "." or "..", and without "/", control characters or white space
// of any kind.
bool is_plain_file_name(std::string_view name);

}  // namespace orvane::platform
