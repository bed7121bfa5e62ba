#pragma once

// Small text helpers shared by the embedding side's messages.

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::cortex::service {

// The text in double quotes, escaped as a quoted string literal: a double quote or a
// backslash gets a backslash in front, tab, carriage return, line feed and NUL become
// \t \r \n \0, and other control characters \u{hex}. Invalid UTF-8 is replaced first.
std::string quote_literal(std::string_view text);

// A path as display text: bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// True when the text is empty or consists only of Unicode white space.
bool is_blank(std::string_view text);

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace orvane::cortex::service
