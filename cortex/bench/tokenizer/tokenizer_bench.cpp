// Encode throughput (tokens per second) on the large byte-fallback BPE definition named by
// ORVANE_GEMMA3_TOKENIZER (fetched into the build tree by the test-data fixture). Without
// it the benchmark reports why and runs nothing.
//
// ORVANE_TOKENIZER_BENCH_TEXTS=<file> writes the texts as a JSON array, so that another
// implementation can be measured on exactly the same input.

#include "service/tokenizer/tokenizer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using orvane::cortex::service::tokenizer::Tokenizer;

// The entries with Japanese and accented Latin letters put multi-byte UTF-8 text into the corpora.
// make_queries picks by remainder of the list's length, so adding, removing or moving an entry
// here or in the next two lists changes the generated texts, and figures taken before and after no
// longer compare.
const char* const kSubjects[] = {"cat",
                                 "dog",
                                 "sunset",
                                 "mountain lake",
                                 "city skyline",
                                 "portrait",
                                 "wedding",
                                 "beach",
                                 "forest path",
                                 "street market",
                                 "old car",
                                 "bicycle",
                                 "bird on a branch",
                                 "snowy village",
                                 "coffee cup",
                                 "birthday cake",
                                 "東京の夜景",
                                 "Zürich old town",
                                 "café terrace",
                                 "children playing",
                                 "red umbrella",
                                 "lighthouse",
                                 "waterfall"};
const char* const kModifiers[] = {
    "at night",   "in the rain",    "golden hour",   "black and white", "close-up",
    "from above", "with bokeh",     "in 2019",       "on film",         "long exposure",
    "😀",          "near the river", "during winter", "wide angle",      "blurry",
    "HDR",        "it's sunny"};
const char* const kOpenings[] = {"a photo of",    "pictures of", "my", "the best", "show me", "",
                                 "old photos of", "Photos Of A", "two"};

// The same seed gives the same texts on each run of a build. The number of draws per text varies
// with the two conditions below, so a change to one draw shifts the texts that follow it as well.
std::vector<std::string> make_queries(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  // The lists arrive as references to arrays, which is what lets std::size count them; a plain
  // pointer would not compile.
  auto pick = [&](const auto& list) { return std::string(list[random() % std::size(list)]); };
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = pick(kOpenings);
    // An empty opening adds no space, so the subject then starts the text.
    if (!text.empty()) text += ' ';
    text += pick(kSubjects) + ' ' + pick(kModifiers);
    // About one text in three gets a second modifier, which may repeat the first, and about one in
    // four ends in a number from 0 to 999, such as " #417".
    if (random() % 3 == 0) text += ' ' + pick(kModifiers);
    if (random() % 4 == 0) text += " #" + std::to_string(random() % 1000);
    texts.push_back(std::move(text));
  }
  return texts;
}

// Each caption is eight queries, each followed by ". ". The seed for each batch of eight is drawn
// from this function's own generator, so captions differ from one another yet come out the same on
// the next run.
std::vector<std::string> make_captions(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    for (const std::string& part : make_queries(8, static_cast<unsigned>(random())))
      text += part + ". ";
    texts.push_back(std::move(text));
  }
  return texts;
}

struct Corpora {
  std::vector<std::string> queries = make_queries(4000, 7);
  std::vector<std::string> captions = make_captions(400, 11);
};

// Built on first use and then shared. The benchmarks fetch their list before the timed loop
// begins, so generating the texts is not measured.
const Corpora& corpora() {
  static const Corpora instance;
  return instance;
}

// Empty until main fills it. encode_all dereferences it without a check, so the benchmarks must
// not run before that.
std::optional<Tokenizer>& shared_tokenizer() {
  static std::optional<Tokenizer> instance;
  return instance;
}

// One iteration encodes one text, so the time per iteration is an average over texts of different
// lengths; the token rate allows for that. Each call starts at the first text and wraps round at
// the end, so the list must not be empty.
void encode_all(benchmark::State& state, const std::vector<std::string>& texts) {
  const Tokenizer& tokenizer = *shared_tokenizer();
  std::size_t tokens = 0;
  std::size_t encoded_texts = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto result = tokenizer.encode(texts[next]);
    if (!result.ok()) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    tokens += result.value().ids.size();
    ++encoded_texts;
    next = (next + 1) % texts.size();
  }
  // A rate counter is divided by the measured time: 12000 tokens in half a second show as 24000.
  state.counters["tokens_per_second"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["texts_per_second"] =
      benchmark::Counter(static_cast<double>(encoded_texts), benchmark::Counter::kIsRate);
}

void BM_EncodeQueries(benchmark::State& state) { encode_all(state, corpora().queries); }
void BM_EncodeCaptions(benchmark::State& state) { encode_all(state, corpora().captions); }

// Measures a whole load from the file, including the destruction of the loaded tokenizer at the
// end of the iteration. The path is not null here because main registers this benchmark after
// checking it.
void BM_LoadDefinition(benchmark::State& state) {
  const char* path = std::getenv("ORVANE_GEMMA3_TOKENIZER");
  for (auto _ : state) {
    auto tokenizer = Tokenizer::from_file(path);
    if (!tokenizer.ok()) state.SkipWithError(tokenizer.error().message.c_str());
    benchmark::DoNotOptimize(tokenizer);
  }
}

// Writes one object with the members "queries" and "captions", in the order the benchmarks encode
// them. Escaping quotes and backslashes is enough because the generated texts hold no control
// characters; UTF-8 bytes go out unchanged.
void write_texts(const char* path) {
  std::ofstream out(path);
  out << "{\"queries\": [";
  auto write_list = [&](const std::vector<std::string>& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      out << (i ? "," : "") << '"';
      for (const char c : texts[i]) {
        if (c == '"' || c == '\\') out << '\\';
        out << c;
      }
      out << '"';
    }
  };
  write_list(corpora().queries);
  out << "], \"captions\": [";
  write_list(corpora().captions);
  out << "]}\n";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Comes before the check for the definition, so the texts can be written on a machine that lacks
  // it.
  if (const char* out = std::getenv("ORVANE_TOKENIZER_BENCH_TEXTS")) write_texts(out);
  const char* path = std::getenv("ORVANE_GEMMA3_TOKENIZER");
  if (!path || !std::filesystem::exists(path)) {
    std::cout
        << "ORVANE_GEMMA3_TOKENIZER does not name the tokenizer definition; nothing to measure\n";
    // A missing definition counts as success, while one that exists but does not load ends with 1.
    return 0;
  }
  auto tokenizer = Tokenizer::from_file(path);
  if (!tokenizer.ok()) {
    std::cerr << tokenizer.error().message << "\n";
    return 1;
  }
  shared_tokenizer().emplace(std::move(tokenizer).value());
  // Registered here rather than by macro, so that nothing is registered until the tokenizer is
  // loaded.
  benchmark::RegisterBenchmark("BM_EncodeQueries", BM_EncodeQueries);
  benchmark::RegisterBenchmark("BM_EncodeCaptions", BM_EncodeCaptions);
  benchmark::RegisterBenchmark("BM_LoadDefinition", BM_LoadDefinition)
      ->Iterations(2)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
