// What the encoder promises beyond the golden ids: its errors, the pad id rules, and that a
// loaded tokenizer can be shared by threads.

#include "service/tokenizer/tokenizer.h"
#include "tests/service/tokenizer/golden_cases.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>
#include <vector>

namespace orvane::cortex::service::tokenizer {
namespace {

using Json = nlohmann::json;

const std::filesystem::path kFixtures = ORVANE_TOKENIZER_FIXTURES;

Json bpe_definition() {
  return Json::parse(R"({
    "version": "1.0", "truncation": null, "padding": null, "added_tokens": [],
    "normalizer": null, "pre_tokenizer": null, "post_processor": null, "decoder": null,
    "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b"]}})");
}

Json added_token(std::uint32_t id, const std::string& content) {
  return {{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
          {"rstrip", false}, {"normalized", false}, {"special", true}};
}

Tokenizer load(const Json& definition) {
  auto result = Tokenizer::from_json(definition.dump());
  EXPECT_TRUE(result.ok()) << result.error().message;
  return std::move(result).value();
}

TEST(EncodeErrors, TextThatIsNotUtf8IsRefused) {
  const Tokenizer tokenizer = load(bpe_definition());
  for (const std::string text :
       {"\xC3\x28", "ab\xFF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF"}) {
    const auto result = tokenizer.encode(text);
    ASSERT_FALSE(result.ok()) << testing::describe(text);
    EXPECT_EQ(result.error().message, "the text is not valid UTF-8");
  }
}

// A Split pattern that backtracks at every position, or scans the rest of the text from every
// position, costs time quadratic (or worse) in the text; the searches of one text share one
// budget of retries and scanned characters, so the text is refused instead of holding its
// thread, whether one search or thousands of cheaper ones spend it, while the same pattern on a
// short text still encodes.
TEST(EncodeErrors, ABacktrackingSplitPatternIsRefusedQuickly) {
  struct Case {
    const char* pattern;
    std::size_t letters;
    char letter = 'a';
  } cases[] = {
      {"\\w*\\d", 100'000},  // one search backtracks over the whole rest of the text
      // Each search spends about a million retries, far below a search's own limit.
      {"(?:\\p{L}|\\p{L}\\p{L}){0,20}\\d|\\p{L}|\\p{N}", 16 * 1024},
      // Each attempt takes the rest of the text in one run, which the engine would not
      // backtrack over; unbounded, these take half a minute and ten seconds.
      {"a[^z]*z", 128 * 1024},
      {"\\([^)]*\\)", 64 * 1024, '('},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Json definition = bpe_definition();
    definition["pre_tokenizer"] = {{"type", "Split"},
                                   {"pattern", {{"Regex", c.pattern}}},
                                   {"behavior", "Isolated"},
                                   {"invert", false}};
    const Tokenizer tokenizer = load(definition);
    EXPECT_TRUE(tokenizer.encode("ab").ok());

    const auto started = std::chrono::steady_clock::now();
    const auto result = tokenizer.encode(std::string(c.letters, c.letter));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message,
              "regular expression search failed: retry-limit-in-search over");
    // Unbounded, these take a minute and about eight minutes.
    EXPECT_LT(took, std::chrono::seconds(2));
  }
}

// The budget's counting wraps the pattern in a group; a pattern that cannot be wrapped (an
// extended-mode comment running to its end) still loads and splits as written.
TEST(EncodeErrors, APatternEndingInACommentStillSplits) {
  Json definition = bpe_definition();
  definition["pre_tokenizer"] = {{"type", "Split"},
                                 {"pattern", {{"Regex", "(?x) b # one b"}}},
                                 {"behavior", "Isolated"},
                                 {"invert", false}};
  const Tokenizer tokenizer = load(definition);
  const auto encoded = tokenizer.encode("abab");
  ASSERT_TRUE(encoded.ok()) << encoded.error().message;
  EXPECT_EQ(encoded->ids, (std::vector<std::uint32_t>{0, 1, 0, 1}));
}

TEST(EncodeErrors, ModelFailuresAreReported) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unigram without unk_id",
       [](Json& d) { d["model"] = Json::parse(R"({"type": "Unigram", "vocab": [["a", -1.0]]})"); },
       "ab", "the text holds an unknown character and the model has no unk_id"},
      {"unknown token missing from the vocabulary",
       [](Json& d) { d["model"]["unk_token"] = "<unk>"; }, "abc",
       "unknown token \"<unk>\" is not in the vocabulary"},
      {"truncation of a second sequence",
       [](Json& d) {
         d["truncation"] = {{"max_length", 1}, {"strategy", "OnlySecond"}, {"stride", 0}};
       },
       "ab", "truncation error: second sequence not provided"},
      {"padding to an impossible length",
       [](Json& d) {
         d["padding"] = {{"strategy", {{"Fixed", std::uint64_t{1} << 62}}},
                         {"direction", "Right"},
                         {"pad_id", 0},
                         {"pad_type_id", 0},
                         {"pad_token", "[PAD]"}};
       },
       "ab", "not enough memory to encode the text"},
  };
  for (const Case& c : cases) {
    Json definition = bpe_definition();
    c.change(definition);
    const auto result = load(definition).encode(c.text);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

TEST(EncodeErrors, WithoutUnknownTokenUnknownCharactersAreDropped) {
  const auto result = load(bpe_definition()).encode("abcab");
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value().ids, (std::vector<std::uint32_t>{2, 2}));
}

TEST(PadId, PaddingBlockThenPadTokenThenNone) {
  Json padded = bpe_definition();
  padded["padding"] = {{"strategy", {{"Fixed", 4}}},
                       {"direction", "Right"},
                       {"pad_to_multiple_of", nullptr},
                       {"pad_id", 7},
                       {"pad_type_id", 0},
                       {"pad_token", "[PAD]"}};
  padded["added_tokens"] = {added_token(3, "<pad>")};
  const Tokenizer with_block = load(padded);
  EXPECT_EQ(with_block.pad_id(), std::optional<std::uint32_t>(7));
  const auto encoded = with_block.encode("ab");
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(encoded.value().ids, (std::vector<std::uint32_t>{2, 7, 7, 7}));
  EXPECT_EQ(encoded.value().special, (std::vector<bool>{false, true, true, true}));

  Json token_only = bpe_definition();
  token_only["added_tokens"] = {added_token(3, "<s>"), added_token(4, "<pad>")};
  EXPECT_EQ(load(token_only).pad_id(), std::optional<std::uint32_t>(4));

  Json neither = bpe_definition();
  neither["added_tokens"] = {added_token(3, "[PAD]")};
  EXPECT_EQ(load(neither).pad_id(), std::nullopt);
}

TEST(BertCleanUp, UnassignedCodePointsStayAndBecomeTheUnknownToken) {
  Json definition = bpe_definition();
  definition["normalizer"] = {{"type", "BertNormalizer"},
                              {"clean_text", true},
                              {"handle_chinese_chars", false},
                              {"strip_accents", false},
                              {"lowercase", false}};
  definition["model"]["vocab"] = {{"[UNK]", 0}, {"a", 1}};
  definition["model"]["merges"] = Json::array();
  definition["model"]["unk_token"] = "[UNK]";
  const Tokenizer tokenizer = load(definition);
  const struct {
    const char* text;
    std::vector<std::uint32_t> ids;
  } cases[] = {
      {"a\u0378a", {1, 0, 1}},      // unassigned
      {"a\uFFFEa", {1, 0, 1}},      // a noncharacter, also unassigned
      {"a\U0010FFFFa", {1, 0, 1}},  // the last code point
      {"a\u0001a", {1, 1}},         // a control character goes
      {"a\u200Ba", {1, 1}},         // so does a format character
  };
  for (const auto& c : cases) {
    const auto encoding = tokenizer.encode(c.text);
    ASSERT_TRUE(encoding.ok()) << encoding.error().message;
    EXPECT_EQ(encoding->ids, c.ids) << c.text;
  }
}

TEST(PadId, FixturesOfTheThreeStyles) {
  auto pad_id_of = [](const char* name) {
    auto tokenizer = Tokenizer::from_file(kFixtures / name);
    EXPECT_TRUE(tokenizer.ok()) << tokenizer.error().message;
    return tokenizer.value().pad_id();
  };
  EXPECT_EQ(pad_id_of("clip_bpe.json"), std::nullopt);
  EXPECT_EQ(pad_id_of("gemma_bpe.json"), std::optional<std::uint32_t>(0));
  EXPECT_EQ(pad_id_of("xlmr_unigram.json"), std::optional<std::uint32_t>(1));
  EXPECT_EQ(pad_id_of("feature_metaspace_first.json"),
            std::optional<std::uint32_t>(1));  // padding block
}

// Added tokens get their ids as the reference assigns them: the model's id when the
// vocabulary has the token, else the next id after the vocabulary and earlier additions.
TEST(AddedTokens, IdsFollowTheVocabulary) {
  Json definition = bpe_definition();
  definition["added_tokens"] = {added_token(99, "ab"), added_token(98, "<x>"),
                                added_token(97, "<y>")};
  const auto result = load(definition).encode("<y>ab<x>");
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value().ids, (std::vector<std::uint32_t>{4, 2, 3}));
}

TEST(Sharing, ConcurrentEncodesGiveTheSameIds) {
  const auto tokenizer = Tokenizer::from_file(kFixtures / "xlmr_unigram.json");
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().message;
  const auto cases = testing::read_golden(kFixtures / "xlmr_unigram.golden.json");
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (const auto& c : cases) {
          const auto result = tokenizer.value().encode(c.text);
          if (!result.ok() || result.value().ids != c.ids) ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const int count : mismatches) EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace orvane::cortex::service::tokenizer
