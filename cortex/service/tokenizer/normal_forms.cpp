#include "service/tokenizer/normal_forms.h"

#include "service/tokenizer/errors.h"
#include "service/tokenizer/utf8.h"

#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <vector>

namespace orvane::cortex::service::tokenizer {
namespace {

struct Instances {
  const UNormalizer2* nfc = nullptr;
  const UNormalizer2* nfkc = nullptr;
  const UNormalizer2* nfd = nullptr;
  const UNormalizer2* nfkd = nullptr;
};

const Instances& instances() {
  static const Instances loaded = [] {
    Instances in;
    UErrorCode status = U_ZERO_ERROR;
    in.nfc = unorm2_getNFCInstance(&status);
    in.nfkc = unorm2_getNFKCInstance(&status);
    in.nfd = unorm2_getNFDInstance(&status);
    in.nfkd = unorm2_getNFKDInstance(&status);
    if (U_FAILURE(status)) in = Instances{};
    return in;
  }();
  return loaded;
}

// A character of the result with its change count: 0 for one that stands for one source
// character, +1 for each extra part of a decomposition, and one less for each character
// that a composition swallowed. Origins follow from these counts by position.
struct Char {
  char32_t cp;
  int change;
  std::uint8_t ccc;
};

// Full canonical or compatibility decomposition.
void decompose(const Piece& piece, const UNormalizer2* decomposer, const UNormalizer2* nfc,
               std::vector<Char>& out) {
  UChar buffer[64];
  utf8::for_each_char(piece.text, [&](char32_t cp, std::size_t, std::size_t) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = cp < 0xA0 ? -1
                                     : unorm2_getDecomposition(decomposer, static_cast<UChar32>(cp),
                                                               buffer, 64, &status);
    if (length < 0 || U_FAILURE(status)) {
      out.push_back(
          {cp, 0,
           static_cast<std::uint8_t>(unorm2_getCombiningClass(nfc, static_cast<UChar32>(cp)))});
      return;
    }
    for (int32_t i = 0; i < length;) {
      const bool first = i == 0;
      UChar32 part;
      U16_NEXT(buffer, i, length, part);
      out.push_back({static_cast<char32_t>(part), first ? 0 : 1,
                     static_cast<std::uint8_t>(unorm2_getCombiningClass(nfc, part))});
    }
  });
}

// Canonical ordering: stable sort of every run of non-starters by combining class.
void reorder(std::vector<Char>& chars) {
  std::size_t i = 0;
  while (i < chars.size()) {
    if (chars[i].ccc == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < chars.size() && chars[j].ccc != 0) ++j;
    if (j - i > 1) {
      std::stable_sort(chars.begin() + static_cast<std::ptrdiff_t>(i),
                       chars.begin() + static_cast<std::ptrdiff_t>(j),
                       [](const Char& a, const Char& b) { return a.ccc < b.ccc; });
    }
    i = j;
  }
}

// Canonical composition; a composite sums the change counts of its parts, less one for
// each character it swallows.
void compose(std::vector<Char>& chars, const UNormalizer2* nfc) {
  std::vector<Char> out;
  out.reserve(chars.size());
  std::ptrdiff_t starter = -1;
  for (const Char& c : chars) {
    if (starter >= 0) {
      const bool adjacent = static_cast<std::size_t>(starter) + 1 == out.size();
      const bool unblocked = adjacent || (out.back().ccc != 0 && out.back().ccc < c.ccc);
      if (unblocked) {
        const UChar32 composite =
            unorm2_composePair(nfc, static_cast<UChar32>(out[static_cast<std::size_t>(starter)].cp),
                               static_cast<UChar32>(c.cp));
        if (composite >= 0) {
          Char& s = out[static_cast<std::size_t>(starter)];
          s.cp = static_cast<char32_t>(composite);
          s.change += c.change - 1;
          s.ccc = static_cast<std::uint8_t>(unorm2_getCombiningClass(nfc, composite));
          continue;
        }
      }
    }
    if (c.ccc == 0) starter = static_cast<std::ptrdiff_t>(out.size());
    out.push_back(c);
  }
  chars.swap(out);
}

}  // namespace

void apply_normal_form(Piece& piece, NormalForm form) {
  if (utf8::is_ascii(piece.text)) return;  // ASCII is invariant under every form
  const Instances& in = instances();
  if (!in.nfc) throw EncodeError("Unicode normalization data is not available");
  const bool compatibility = form == NormalForm::NFKC || form == NormalForm::NFKD;
  std::vector<Char> chars;
  chars.reserve(piece.text.size());
  decompose(piece, compatibility ? in.nfkd : in.nfd, in.nfc, chars);
  reorder(chars);
  if (form == NormalForm::NFC || form == NormalForm::NFKC) compose(chars, in.nfc);
  PieceWriter writer(piece);
  for (const Char& c : chars) writer.emit(c.cp, c.change);
  writer.commit(piece);
}

}  // namespace orvane::cortex::service::tokenizer
