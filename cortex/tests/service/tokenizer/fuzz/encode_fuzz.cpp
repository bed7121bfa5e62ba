// libFuzzer target: any text through the encoder of every fixture definition, which between
// them hold each normalizer, pre-tokenizer, model, post-processor, truncation and padding
// the loader knows, whole and by its start as the text encoders read it (encode_start). Any
// crash, hang, sanitizer report or start that differs from the whole text's is a fault;
// refusals are expected.

#include "service/tokenizer/tokenizer.h"
#include "tests/service/tokenizer/fuzz/tokenizer_fuzz_checks.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

namespace {

using orvane::cortex::service::tokenizer::Tokenizer;

std::vector<Tokenizer> fixture_tokenizers() {
  std::vector<Tokenizer> tokenizers;
  for (const auto& entry : std::filesystem::directory_iterator(ORVANE_TOKENIZER_FIXTURES)) {
    const auto& path = entry.path();
    if (path.extension() != ".json" || path.stem().extension() == ".golden") continue;
    auto tokenizer = Tokenizer::from_file(path);
    if (!tokenizer) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), tokenizer.error().message.c_str());
      std::abort();
    }
    tokenizers.push_back(std::move(tokenizer).value());
  }
  return tokenizers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<Tokenizer> tokenizers = fixture_tokenizers();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const Tokenizer& tokenizer : tokenizers) check_encoding(tokenizer, text);
  return 0;
}
