/*
 * Classifies and lower-cases single code points, and measures white space and grapheme clusters in
 * UTF-8 text. Most class tests settle ASCII by plain comparisons and ask ICU's property tables
 * about the rest; the CJK and plain-letter tests are fixed ranges. The functions on text decode
 * one character at a time and work in byte offsets, with cluster boundaries decided by utf8proc.
 */
#include "service/tokenizer/unicode.h"

#include "base/unicode_text.h"

#include "service/tokenizer/utf8.h"

#include <unicode/uchar.h>
#include <utf8proc.h>

namespace orvane::cortex::service::tokenizer {
namespace unicode {

bool is_whitespace(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_alphanumeric(char32_t cp) {
  // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61); '@' becomes 0x60 and '[' becomes 0x7B, just
  // outside the letters.
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) || is_numeric(cp);
}

bool is_punctuation(char32_t cp) {
  if (cp < 0x80) {
    // ASCII symbols count too: '$' and '+' pass though their categories are not P*, while U+20AC,
    // a symbol outside ASCII, does not.
    return (cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
           (cp >= 0x7B && cp <= 0x7E);
  }
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_P_MASK) != 0;
}

bool is_word_char(char32_t cp) {
  if (cp < 0x80) return cp == '_' || is_alphanumeric(cp);
  // Narrower than is_alphanumeric() on numbers: U+00B2 (category No) is alphanumeric but no word
  // character.
  const auto c = static_cast<UChar32>(cp);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL) ||
         (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool is_combining_mark(char32_t cp) {
  if (cp < 0x300) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_M_MASK) != 0;
}

bool is_nonspacing_mark(char32_t cp) {
  if (cp < 0x300) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_MN_MASK) != 0;
}

bool is_other(char32_t cp) {
  if (cp < 0x80) return cp < 0x20 || cp == 0x7F;
  // Unassigned code points (Cn) are not among them: they stay, as unknown characters.
  constexpr std::uint32_t kOther = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CO_MASK | U_GC_CS_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kOther) != 0;
}

bool is_cjk_ideograph(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0x20000 && cp <= 0x2A6DF) || (cp >= 0x2A700 && cp <= 0x2B73F) ||
         (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B920 && cp <= 0x2CEAF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

// Sees no neighbours, so a capital sigma becomes U+03C3 even at the end of a word.
void append_lowercase(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    return;
  }
  // The only unconditional full mapping that differs from the simple one.
  if (cp == 0x130) {
    out.push_back('i');
    utf8::append(out, 0x307);
    return;
  }
  utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
}

bool is_plain_letter_or_ascii(char32_t cp) {
  // CR is left out because CR LF is a single grapheme, which a cut between the two would split.
  if (cp < 0x80) return cp != '\r';
  return (cp >= 0xC0 && cp <= 0x24F) || (cp >= 0x391 && cp <= 0x3C9) ||
         (cp >= 0x410 && cp <= 0x44F) || (cp >= 0x3041 && cp <= 0x3096) ||
         (cp >= 0x30A1 && cp <= 0x30FA) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
         (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF);
}

// With "ab \n" and end 4 the result is 2. It is `end` itself when no white space stands before it,
// and 0 when nothing else does.
std::size_t whitespace_start_before(std::string_view text, std::size_t end) {
  while (end > 0) {
    const std::size_t start = base::text::utf8_previous_char_start(text, end);
    std::size_t length = 0;
    if (!is_whitespace(utf8::decode(text, start, length))) break;
    end = start;
  }
  return end;
}

std::size_t grapheme_length(std::string_view text, std::size_t pos) {
  std::size_t length = 0;
  char32_t previous = utf8::decode(text, pos, length);
  std::size_t end = pos + length;
  // Carried from pair to pair, since some breaks depend on more than two characters: of four
  // regional indicators the first two form one flag, so the length is 8 bytes.
  utf8proc_int32_t state = 0;
  while (end < text.size()) {
    const char32_t next = utf8::decode(text, end, length);
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                         static_cast<utf8proc_int32_t>(next), &state)) {
      break;
    }
    previous = next;
    end += length;
  }
  return end - pos;
}

}  // namespace unicode
}  // namespace orvane::cortex::service::tokenizer
