#pragma once

// Small text helpers shared by the embedding side's messages.

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::cortex::base {

// The text in double quotes, escaped as a quoted string literal: a double quote or a
// backslash gets a backslash in front, tab, carriage return, line feed and NUL become
// \t \r \n \0, and other control characters \u{hex}. Invalid UTF-8 is replaced first.
std::string quote_literal(std::string_view text);

// A path as display text: bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace orvane::cortex::base
