#pragma once

// Character classes and case mapping with the meanings the tokenizer definition format
// assumes (White_Space, Alphabetic, the numeric and punctuation categories, full lower case).

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::cortex::service::tokenizer {
namespace unicode {

bool is_whitespace(char32_t cp);       // White_Space property
bool is_numeric(char32_t cp);          // general categories Nd, Nl, No
bool is_alphanumeric(char32_t cp);     // Alphabetic or numeric
bool is_punctuation(char32_t cp);      // ASCII punctuation or a P* category
bool is_word_char(char32_t cp);        // the \w class of regular expressions
bool is_combining_mark(char32_t cp);   // general categories Mn, Mc, Me
bool is_nonspacing_mark(char32_t cp);  // general category Mn
bool is_other(char32_t cp);            // general categories Cc, Cf, Co, Cs (not Cn)
bool is_cjk_ideograph(char32_t cp);    // the CJK Unified and Compatibility Ideograph blocks

// Characters that neither a normal form nor a grapheme joins to what comes before them, and
// that decompose to such characters only: ASCII but CR, Latin, Greek and Cyrillic letters
// without their combining marks, kana, Hangul syllables and the CJK Unified Ideographs.
// Between two of them, what comes after cannot change how the text before is rewritten.
bool is_plain_letter_or_ascii(char32_t cp);

// Offset where the white space that ends text[0, end) begins.
std::size_t whitespace_start_before(std::string_view text, std::size_t end);

// Appends the full lower-case mapping of one character (one or more characters).
void append_lowercase(std::string& out, char32_t cp);

// Byte length of the extended grapheme cluster starting at `pos`.
std::size_t grapheme_length(std::string_view text, std::size_t pos);

}  // namespace unicode
}  // namespace orvane::cortex::service::tokenizer
