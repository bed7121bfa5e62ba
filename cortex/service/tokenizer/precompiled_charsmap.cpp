/*
 * Loads a serialized character map and rewrites text with it. The map usually arrives as base64,
 * which is decoded first; the constructor then checks the layout and copies the trie units and the
 * replacement strings out of the blob. Normalizing walks the text grapheme by grapheme, asks the
 * trie for each one, and collects the outcome as characters with change counts before anything is
 * written back. Bad layouts fail at load with LoadError, while a value that points inside a
 * character shows only when a lookup reaches it, as EncodeError.
 */
#include "service/tokenizer/precompiled_charsmap.h"
#include "base/unicode_text.h"

#include "service/tokenizer/errors.h"
#include "service/tokenizer/unicode.h"
#include "service/tokenizer/utf8.h"

#include <openssl/evp.h>

#include <cstring>

namespace orvane::cortex::service::tokenizer {
namespace {

// Double-array unit fields (darts-clone layout).
bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) != 0; }
std::uint32_t value_of(std::uint32_t unit) { return unit & ((1U << 31) - 1); }
// Bit 31 stays in the label, so a unit that has it set can never equal an input byte.
std::uint32_t label_of(std::uint32_t unit) { return unit & ((1U << 31) | 0xFF); }
// Bit 9 selects a scale: when set, the shift is 512 >> 6 = 8 and the upper 22 bits count in steps
// of 256; otherwise they are the offset itself.
std::uint32_t offset_of(std::uint32_t unit) { return (unit >> 10) << ((unit & (1U << 9)) >> 6); }

}  // namespace

std::string decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) throw LoadError("precompiled_charsmap is not valid base64");
  // Four characters decode to three bytes, so this holds the output before padding is trimmed:
  // "QQ==" is written as three bytes and cut to one.
  std::string out(text.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) throw LoadError("precompiled_charsmap is not valid base64");
  std::size_t length = static_cast<std::size_t>(written);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!text.empty() && text.back() == '=') --length;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --length;
  out.resize(length);
  return out;
}

PrecompiledCharsmap::PrecompiledCharsmap(std::string_view blob) {
  if (blob.size() < 4) throw LoadError("precompiled_charsmap is too short");
  std::uint32_t trie_bytes = 0;
  for (int i = 3; i >= 0; --i)
    trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(blob[static_cast<std::size_t>(i)]);
  // The size check above keeps blob.size() - 4 from wrapping around.
  if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4) {
    throw LoadError("precompiled_charsmap has an inconsistent trie size");
  }
  units_.resize(trie_bytes / 4);
  for (std::size_t i = 0; i < units_.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data()) + 4 + i * 4;
    // Built byte by byte, so neither the host's byte order nor the blob's alignment matters.
    units_[i] = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                (std::uint32_t(p[3]) << 24);
  }
  replacements_.assign(blob.substr(4 + trie_bytes));
  // Checked once here, so a replacement that starts on a character boundary and ends at a NUL is
  // whole characters.
  if (!base::text::is_valid_utf8(replacements_))
    throw LoadError("precompiled_charsmap holds malformed UTF-8");
}

// The returned view points into replacements_ and lives no longer than this map. An engaged but
// empty view means "delete", unlike nullopt, which means "not mapped".
std::optional<std::string_view> PrecompiledCharsmap::lookup(std::string_view chunk) const {
  if (units_.empty()) return std::nullopt;
  std::size_t node = offset_of(units_[0]);
  for (const char ch : chunk) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) break;
    node ^= c;
    // Offsets come from the blob, so each computed index is checked before it is used.
    if (node >= units_.size()) return std::nullopt;
    const std::uint32_t unit = units_[node];
    if (label_of(unit) != c) return std::nullopt;
    node ^= offset_of(unit);
    // The first leaf on the path ends the walk, which is why the shortest key wins over longer
    // ones. The leaf's value sits at the node the offset leads to.
    if (has_leaf(unit)) {
      if (node >= units_.size()) return std::nullopt;
      const std::size_t begin = value_of(units_[node]);
      if (begin == replacements_.size()) return std::string_view();
      if (begin > replacements_.size() ||
          base::text::utf8_prefix_length(replacements_, begin) != begin) {
        throw EncodeError("precompiled_charsmap points into the middle of a character");
      }
      const std::size_t end = replacements_.find('\0', begin);
      return std::string_view(replacements_)
          .substr(begin, (end == std::string::npos ? replacements_.size() : end) - begin);
    }
  }
  return std::nullopt;
}

void PrecompiledCharsmap::normalize(Piece& piece) const {
  // Rewrites are recorded as characters with change counts (see PieceWriter::emit): a
  // replacement's characters stand for the replaced ones in order; extra ones are
  // insertions, and missing ones are swallowed by the last character written so far.
  struct Step {
    char32_t cp;
    int change;
  };
  std::vector<Step> steps;
  bool modified = false;
  auto count_chars = [](std::string_view text) {
    int count = 0;
    utf8::for_each_char(text, [&](char32_t, std::size_t, std::size_t) { ++count; });
    return count;
  };
  auto replace = [&](std::string_view old_part, std::string_view new_part) {
    modified = true;
    utf8::for_each_char(new_part, [&](char32_t cp, std::size_t, std::size_t) {
      steps.push_back({cp, 0});
    });
    // One character replaced by two gives changes 0, 1; two replaced by one give -1 on that one.
    // An empty replacement puts its negative count on the step before it, and at the very start of
    // the piece there is no such step, so the count is dropped.
    const int diff = count_chars(new_part) - count_chars(old_part);
    if (diff > 0) {
      for (int i = 0; i < diff; ++i)
        steps[steps.size() - 1 - static_cast<std::size_t>(i)].change = 1;
    } else if (diff < 0 && !steps.empty()) {
      steps.back().change += diff;
    }
  };

  const std::string_view text = piece.text;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t length = unicode::grapheme_length(text, pos);
    const std::string_view grapheme = text.substr(pos, length);
    // The limit is in bytes, not characters. A key that covers just the beginning of the grapheme
    // also counts, and its replacement then stands for the whole grapheme.
    const auto whole = length < 6 ? lookup(grapheme) : std::nullopt;
    if (whole) {
      replace(grapheme, *whole);
    } else {
      utf8::for_each_char(grapheme, [&](char32_t cp, std::size_t at, std::size_t char_length) {
        const std::string_view part = grapheme.substr(at, char_length);
        if (const auto replacement = lookup(part)) {
          replace(part, *replacement);
        } else {
          steps.push_back({cp, 0});
        }
      });
    }
    pos += length;
  }
  // A piece without any mapped part is left untouched. Until here `text` is a view of piece.text,
  // so the piece must not be written to inside the loop.
  if (!modified) return;
  PieceWriter writer(piece);
  for (const Step& step : steps) writer.emit(step.cp, step.change);
  writer.commit(piece);
}

}  // namespace orvane::cortex::service::tokenizer
