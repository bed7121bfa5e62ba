// What cleaning a provider's text of secrets costs by the text's shape: 16 MB of letters, of
// "." (one long run of cut marks) and of a cut mark every four bytes, through clean_secrets with
// a call's two secrets; and a failure's short text through a vault holding 100 secrets of 1 MiB
// against an empty vault. Besides the Google Benchmark timings, the program measures each pair
// interleaved and prints the medians and their ratio.
//
//   --secret_ratio_rounds=N   rounds of the interleaved measurement (default 9)

#include "bench/interleaved_rounds.h"
#include "service/ai_runtime/credential_vault.h"
#include "service/ai_runtime/secret_redaction.h"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex {
namespace {

using service::ai_runtime::clean_secrets;
using service::ai_runtime::CredentialVault;

constexpr std::size_t kTextBytes = 16'000'000;
const std::vector<std::string_view> kSecrets{"sk-bench-0123456789abcdef", "sk-bench-other-key"};

const std::string& text_of(std::string_view shape) {
  static const std::string letters(kTextBytes, 'a');
  static const std::string dots(kTextBytes, '.');
  static const std::string mixed = [] {
    std::string text;
    while (text.size() < kTextBytes) text += "...a";
    return text;
  }();
  if (shape == "dots") return dots;
  if (shape == "mixed") return mixed;
  return letters;
}

std::size_t clean_text(std::string_view shape) {
  return clean_secrets(text_of(shape), kSecrets).size();
}

void clean_shape(benchmark::State& state, const char* shape) {
  for (auto _ : state) benchmark::DoNotOptimize(clean_text(shape));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTextBytes));
}
BENCHMARK_CAPTURE(clean_shape, letters, "letters")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(clean_shape, dots, "dots")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(clean_shape, cut_mark_every_four_bytes, "mixed")->Unit(benchmark::kMillisecond);

// A vault with `count` secrets of `bytes` each, all different.
std::unique_ptr<CredentialVault> vault_of(std::size_t count, std::size_t bytes) {
  auto vault = std::make_unique<CredentialVault>(std::nullopt);
  for (std::size_t i = 0; i < count; ++i) {
    std::string secret(bytes, 'x');
    for (std::size_t at = 0; at < bytes; at += 97) secret[at] = static_cast<char>('a' + i % 26);
    secret.replace(0, 16, "sk-" + std::to_string(1'000'000'000'000 + i));
    vault->register_credential("bench", std::move(secret), std::nullopt);
  }
  return vault;
}

CredentialVault& vault(bool large) {
  static const auto empty = vault_of(0, 0);
  static const auto full = vault_of(100, 1 << 20);
  return large ? *full : *empty;
}

const std::string kFailure =
    "provider returned HTTP 401: {\"error\":{\"message\":\"Incorrect API key provided: "
    "sk-1000000000042xxxxxxxx...\",\"type\":\"invalid_request_error\"}}";

std::size_t clean_failure(bool large) { return vault(large).clean(kFailure).size(); }

void clean_short_text(benchmark::State& state, bool large) {
  for (auto _ : state) benchmark::DoNotOptimize(clean_failure(large));
}
BENCHMARK_CAPTURE(clean_short_text, empty_vault, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(clean_short_text, vault_of_100_secrets_of_1MiB, true)
    ->Unit(benchmark::kMicrosecond);

void report(const char* what, const char* baseline_name, const char* name, double baseline,
            double measured) {
  std::printf("%s: %s median %.1f us, %s median %.1f us, ratio %.2f\n", what, baseline_name,
              baseline * 1e6, name, measured * 1e6, measured / baseline);
}

}  // namespace
}  // namespace orvane::cortex

int main(int argc, char** argv) {
  using namespace orvane::cortex;
  int rounds = 9;
  // The texts and vaults are made before anything is timed.
  for (const char* shape : {"letters", "dots", "mixed"}) text_of(shape);
  vault(false);
  vault(true);
  if (!bench::run_benchmarks(argc, argv, {{"--secret_ratio_rounds=", &rounds}})) return 1;
  for (const char* shape : {"dots", "mixed"}) {
    const auto [letters, other] = bench::interleaved_rounds(
        rounds, [] { return bench::seconds_of([] { return clean_text("letters"); }); },
        [&] { return bench::seconds_of([&] { return clean_text(shape); }); });
    report("clean_secrets of 16 MB", "letters", shape, bench::median(letters),
           bench::median(other));
  }
  const auto [empty, full] = bench::interleaved_rounds(
      rounds * 100, [] { return bench::seconds_of([] { return clean_failure(false); }); },
      [] { return bench::seconds_of([] { return clean_failure(true); }); });
  report("a failure's text", "empty vault", "100 secrets of 1 MiB", bench::median(empty),
         bench::median(full));
  return 0;
}
