// libFuzzer target: a tokenizer definition document through the reader and every check of
// the loader, then, when it loads, a few texts through the encoder it describes. Any crash,
// hang or sanitizer report is a fault; refusals are expected.

#include "service/tokenizer/tokenizer.h"
#include "tests/service/tokenizer/fuzz/tokenizer_fuzz_checks.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

constexpr std::string_view kTexts[] = {
    "",
    "a photo of a cat",
    "  Héllo,\tWORLD!! 1234 it\u2019s  ",
    "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8 \ud55c\uad6d\uc5b4",
    "e\u0301 \u00df \ufb01 \U0001F600<pad></s>[SEP]",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvane::cortex::service::tokenizer::Tokenizer;
  const auto tokenizer =
      Tokenizer::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tokenizer) return 0;
  for (const std::string_view text : kTexts) check_encoding(*tokenizer, text);
  (void)tokenizer->pad_id();
  return 0;
}
