// Token ids of fixed context length from the tokenizer fixtures: padding with each
// tokenizer's pad id, truncation that keeps the post-processor's end token, blank texts; the
// context's ids of a long text read from its start, equal to the whole text's for every fixture
// and for installed definitions whose steps reach far, at a cost bounded by the whole text's.

#include "service/clip/text_encoding.h"
#include "service/clip/clip_tokenizer.h"
#include "tests/support/clip_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace orvane::cortex::service::clip {
namespace {

using Json = nlohmann::json;
using testing::tokenizer_fixture;

tokenizer::Tokenizer load(const char* fixture) {
  auto loaded = tokenizer::Tokenizer::from_file(tokenizer_fixture(fixture));
  if (!loaded) throw std::runtime_error(loaded.error().message);
  return std::move(loaded).value();
}

std::vector<std::int64_t> encode_one(const tokenizer::Tokenizer& t, const std::string& text,
                                     std::size_t length) {
  const std::string texts[] = {text};
  auto encoded = encode_texts(t, texts, length);
  if (!encoded) throw std::runtime_error(encoded.error().message);
  EXPECT_EQ(encoded->n, 1u);
  return encoded->ids;
}

std::string repeated(const char* word, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += std::string(i ? " " : "") + word;
  return text;
}

TEST(EncodeTexts, ShortTextsArePaddedWithTheTokenizersPadId) {
  struct Case {
    const char* fixture;
    std::size_t length;
    std::int64_t pad;
  } cases[] = {{"clip_bpe.json", 77, 0}, {"xlmr_unigram.json", 77, 1}, {"gemma_bpe.json", 64, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const auto t = load(c.fixture);
    const auto encoding = t.encode("a photo of a cat").value();
    const auto ids = encode_one(t, "a photo of a cat", c.length);
    ASSERT_EQ(ids.size(), c.length);
    ASSERT_LT(encoding.ids.size(), c.length);
    for (std::size_t i = 0; i < c.length; ++i) {
      EXPECT_EQ(ids[i], i < encoding.ids.size() ? std::int64_t{encoding.ids[i]} : c.pad) << i;
    }
  }
  // The CLIP fixture's own ids, start and end token included, then zeros.
  const auto clip = encode_one(load("clip_bpe.json"), "a photo of a cat", 77);
  EXPECT_EQ(std::vector<std::int64_t>(clip.begin(), clip.begin() + 8),
            (std::vector<std::int64_t>{823, 353, 530, 517, 353, 809, 824, 0}));
}

TEST(EncodeTexts, TruncationKeepsTheEndTokenTheProcessorAdded) {
  // 100 words of one token each: 102 ids with the start and end tokens.
  const auto clip = encode_one(load("clip_bpe.json"), repeated("a", 100), 77);
  std::vector<std::int64_t> expected{823};
  expected.insert(expected.end(), 75, 353);
  expected.push_back(824);
  EXPECT_EQ(clip, expected);

  const auto xlmr_tokenizer = load("xlmr_unigram.json");
  const auto xlmr_full = xlmr_tokenizer.encode(repeated("photo", 100)).value();
  ASSERT_GT(xlmr_full.ids.size(), 77u);
  ASSERT_EQ(xlmr_full.ids.back(), 2u);  // "</s>"
  const auto xlmr = encode_one(xlmr_tokenizer, repeated("photo", 100), 77);
  EXPECT_EQ(std::vector<std::int64_t>(xlmr.begin(), xlmr.end() - 1),
            std::vector<std::int64_t>(xlmr_full.ids.begin(), xlmr_full.ids.begin() + 76));
  EXPECT_EQ(xlmr.back(), 2);

  // The Gemma-style processor adds only a start token: a plain cut.
  const auto gemma_tokenizer = load("gemma_bpe.json");
  const auto gemma_full = gemma_tokenizer.encode(repeated("photo", 100)).value();
  ASSERT_GT(gemma_full.ids.size(), 64u);
  ASSERT_FALSE(gemma_full.special.back());
  const auto gemma = encode_one(gemma_tokenizer, repeated("photo", 100), 64);
  EXPECT_EQ(gemma, std::vector<std::int64_t>(gemma_full.ids.begin(), gemma_full.ids.begin() + 64));
}

TEST(EncodeTexts, ADefinitionPaddingBeyondTheLengthKeepsTheEndToken) {
  // The CLIP fixture padded to 100 ids on its own, with pad id 5.
  std::ifstream file(tokenizer_fixture("clip_bpe.json"));
  std::string document((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string unpadded = "\"padding\": null";
  const auto at = document.find(unpadded);
  ASSERT_NE(at, std::string::npos);
  document.replace(at, unpadded.size(),
                   R"("padding": {"strategy": {"Fixed": 100}, "direction": "Right", "pad_id": 5,)"
                   R"( "pad_type_id": 0, "pad_token": "<pad>"})");
  auto loaded = tokenizer::Tokenizer::from_json(document);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  const auto& t = loaded.value();
  ASSERT_EQ(t.encode("a").value().ids.size(), 100u);

  const auto with_end = [](std::size_t words, std::size_t length) {
    std::vector<std::int64_t> ids{823};
    ids.insert(ids.end(), words, 353);
    ids.push_back(824);
    ids.resize(length, 5);
    return ids;
  };
  struct Case {
    int words;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {4, with_end(4, 77)},    // short: the text, its end token, then pad ids
      {75, with_end(75, 77)},  // start, text and end token fill the length exactly
      {90, with_end(75, 77)},  // cut inside the text: the end token moves to the last position
      {98, with_end(75, 77)},  // no room left for padding in the definition's own 100
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_one(t, repeated("a", c.words), 77), c.expected) << c.words << " words";
  }
}

TEST(EncodeTexts, TextsAreEncodedUnchangedAndInOrder) {
  const auto t = load("xlmr_unigram.json");
  const std::string texts[] = {"  leading and trailing  ", "Café crème"};
  auto batch = encode_texts(t, texts, 77);
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->n, 2u);
  ASSERT_EQ(batch->ids.size(), 2u * 77);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto own = t.encode(texts[i]).value();
    EXPECT_EQ(std::vector<std::int64_t>(batch->ids.begin() + i * 77,
                                        batch->ids.begin() + i * 77 + own.ids.size()),
              std::vector<std::int64_t>(own.ids.begin(), own.ids.end()));
  }
}

TEST(EncodeTexts, Refusals) {
  const auto t = load("clip_bpe.json");
  EXPECT_EQ(encode_texts(t, {}, 77).error().message, "text batch must not be empty");
  const std::string space_second[] = {"a cat", " "};
  EXPECT_EQ(encode_texts(t, space_second, 77).error().message,
            "text at batch index 1 must not be empty");
  const std::string blank_first[] = {"", "a cat"};
  EXPECT_EQ(encode_texts(t, blank_first, 77).error().message,
            "text at batch index 0 must not be empty");
  const std::string unicode_blank[] = {"a", "b", "\xE3\x80\x80\t\n"};  // ideographic space
  EXPECT_EQ(encode_texts(t, unicode_blank, 77).error().message,
            "text at batch index 2 must not be empty");
}

// The whole text tokenized and fitted to `length` ids the plain way: what a context shows.
std::vector<std::int64_t> whole_text_ids(const tokenizer::Tokenizer& t, const std::string& text,
                                         std::size_t length) {
  const auto encoding = t.encode(text).value();
  std::vector<std::int64_t> ids(encoding.ids.begin(),
                                encoding.ids.begin() + std::min(length, encoding.ids.size()));
  const std::size_t text_end = encoding.ids.size() - encoding.padded_after;
  if (text_end > length && encoding.special[text_end - 1]) ids.back() = encoding.ids[text_end - 1];
  ids.resize(length, t.pad_id().value_or(0));
  return ids;
}

std::string filled(const std::string& unit, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += unit;
  return text;
}

// Long texts are tokenized only as far as the context uses them, and the ids are exactly
// those of the whole text: sizes either side of each prefix, cuts inside a character, texts
// whose few tokens hide behind long runs of space, and single words of many tokens.
TEST(ContextIds, EqualTheWholeTextsIdsAroundEveryPrefixSize) {
  constexpr std::size_t kWhole = kWholeTextBytes;
  const std::vector<std::string> texts = {
      filled("a photo of a cat ", kWhole - 1),
      filled("a photo of a cat ", kWhole),
      filled("a photo of a cat ", kWhole + 1),
      filled("a photo of a cat ", 2 * kWhole + 5),
      filled("a photo of a cat ", 100'000),
      filled("0123456789", kWhole + 1),
      filled("0123456789", 40'000),
      filled("caf\xC3\xA9 cr\xC3\xA8me ", 3 * kWhole + 2),
      filled("\xE7\x8C\xAB", 2 * kWhole + 1),       // three-byte characters
      filled("\xF0\x9F\x90\x88 ", 2 * kWhole + 3),  // four-byte characters
      filled("photo", 40'000),                      // one word of many tokens
      filled("?!.,", 40'000),
      "a cat" + std::string(40'000, ' ') + "on a mat",  // fits the context: few tokens
      std::string(70'000, ' ') + filled("a dog ", 2000),
      filled("a photo of a cat ", 3 * kWhole) + std::string(50'000, ' '),
      // Single words whose ids by a prefix differ from their own (Unigram picks another
      // segmentation for a run of odd length).
      std::string(33'769, 'l'),
      "a photo of " + std::string(33'768, 'l'),
      std::string(40'001, 'n'),
      filled("a photo of a cat ", kWhole - 3) + std::string(40'000, 'l'),
      // Megabytes of white space before and between the words.
      std::string(300'000, ' ') + filled("7", 50'000),
      "a" + std::string(300'000, ' ') + filled("a photo ", 50'000),
      filled("\t \n", 200'000) + filled("a photo of a cat ", 40'000),
  };
  struct Fixture {
    const char* name;
    std::size_t length;
  };
  for (const Fixture fixture :
       {Fixture{"clip_bpe.json", 77}, {"xlmr_unigram.json", 77}, {"gemma_bpe.json", 64}}) {
    const auto t = load(fixture.name);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(std::string(fixture.name) + " text " + std::to_string(i));
      auto ids = context_ids(t, texts[i], fixture.length);
      ASSERT_TRUE(ids.ok()) << ids.error().message;
      EXPECT_EQ(*ids, whole_text_ids(t, texts[i], fixture.length));
    }
  }
}

// A long single word is read by its start only as far as the Unigram model is sure of its
// ids: random words of a few letters, whose best segmentation may hinge on their end, give the
// whole word's ids whatever their length.
TEST(ContextIds, LongWordsOfRandomLettersEqualTheWholeWordsIds) {
  const auto t = load("xlmr_unigram.json");
  // A long word of characters of several bytes: its start is never read up to part of one.
  for (const std::string character : {"猫", "é", "𝔸"}) {
    std::string text;
    while (text.size() < 3 * kWholeTextBytes) text += character;
    SCOPED_TRACE(character);
    auto ids = context_ids(t, text, 77);
    ASSERT_TRUE(ids.ok()) << ids.error().message;
    EXPECT_EQ(*ids, whole_text_ids(t, text, 77));
  }
  std::mt19937 random(61);
  for (const std::string letters : {"ln", "lnao", "photo", "aeiou "}) {
    for (int i = 0; i < 6; ++i) {
      std::string text(kWholeTextBytes + 1 + random() % (3 * kWholeTextBytes), 'x');
      for (char& c : text) c = letters[random() % letters.size()];
      SCOPED_TRACE(letters + " " + std::to_string(text.size()));
      auto ids = context_ids(t, text, 77);
      ASSERT_TRUE(ids.ok()) << ids.error().message;
      EXPECT_EQ(*ids, whole_text_ids(t, text, 77));
    }
  }
}

// Megabytes of digits, alone or after megabytes of white space, cost what the context uses,
// not the whole text.
TEST(ContextIds, MegabytesOfDigitsAreTokenizedQuickly) {
  const auto t = load("clip_bpe.json");
  const std::string digits(8 * 1024 * 1024, '7');
  const std::string spaced = std::string(8 * 1024 * 1024, ' ') + digits;
  for (const std::string* text : {&digits, &spaced}) {
    const auto started = std::chrono::steady_clock::now();
    const auto ids = encode_one(t, *text, 77);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(ids, whole_text_ids(t, digits.substr(0, 4 * kWholeTextBytes), 77));
    // Whole, such a text takes ten to twenty seconds.
    EXPECT_LT(took, std::chrono::seconds(3)) << text->size();
  }
}

// A definition that keeps a text's end or looks ahead in its split reads the whole text: a
// prefix's ids would be another text's.
TEST(ContextIds, DefinitionsWhoseStartIsNotFinalReadTheWholeText) {
  std::ifstream file(tokenizer_fixture("clip_bpe.json"));
  const std::string clip((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto edited = [&](std::string_view from, std::string_view to) {
    std::string document = clip;
    const auto at = document.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    document.replace(at, from.size(), to);
    auto loaded = tokenizer::Tokenizer::from_json(document);
    EXPECT_TRUE(loaded.ok()) << loaded.error().message;
    return std::move(loaded).value();
  };
  struct Case {
    const char* name;
    tokenizer::Tokenizer tokenizer;
    std::string text;
  };
  const std::string words = filled("a photo of a cat ", 20'000) + filled("on a mat ", 40'000);
  const Case cases[] = {
      {"left truncation",
       edited("\"truncation\": null",
              R"("truncation": {"direction": "Left", "max_length": 50, "strategy": )"
              R"("LongestFirst", "stride": 0})"),
       words},
      {"left padding",
       edited("\"padding\": null",
              R"("padding": {"strategy": {"Fixed": 80}, "direction": "Left", "pad_id": 5,)"
              R"( "pad_type_id": 0, "pad_token": "<pad>"})"),
       std::string(30'000, ' ') + "a cat"},
      // "a" is a word only when the text ends in "z".
      {"look-ahead", edited(R"("Regex": "<)", R"("Regex": "a(?=.*z)|<)"),
       filled("a a a ", 20'000) + "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = context_ids(c.tokenizer, c.text, 77);
    ASSERT_TRUE(ids.ok()) << ids.error().message;
    EXPECT_EQ(*ids, whole_text_ids(c.tokenizer, c.text, 77));
  }
}

Json fixture_json(const char* name) {
  std::ifstream file(tokenizer_fixture(name));
  return Json::parse(std::string((std::istreambuf_iterator<char>(file)), {}));
}

tokenizer::Tokenizer loaded(const Json& definition) {
  auto tokenizer = tokenizer::Tokenizer::from_json(definition.dump());
  if (!tokenizer) throw std::runtime_error(tokenizer.error().message);
  return std::move(tokenizer).value();
}

// Texts of 16 to 64 KiB from parts that meet every step of the definitions: words, digits,
// punctuation, tags, quotes, added tokens, accents and combining marks, CJK and runs of white
// space up to 20,000 characters.
class TextMaker {
 public:
  explicit TextMaker(unsigned seed) : random_(seed) {}

  std::string text() {
    const std::size_t size = 16 * 1024 + random_() % (48 * 1024);
    std::string text;
    while (text.size() < size) text += part();
    return text;
  }

 private:
  std::string run(const std::string& unit, std::size_t most) {
    std::string out;
    const std::size_t count = 1 + random_() % most;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
  }

  std::string part() {
    static const std::vector<std::string> words = {
        "a",         "photo", "of",           "cat",  "zebra",  "Café", "naïve",
        "e\xCC\x81", "12345", "?!",           "'s",   "<mask>", "<s>",  "\n",
        "\n\n",      "\t",    "猫",           "写真", "한국",   "<b>",  "\"",
        "<a href",   ">",     "\xE3\x80\x80", "ph",   "The",    "œuf",  "\xCC\x81"};
    switch (random_() % 10) {
      case 0: return run(" ", random_() % 4 == 0 ? 20'000 : 40);
      case 1: return "<" + run("x", 20'000) + ">";
      case 2: return "\"" + run("quoted ", 3'000) + "\"";
      case 3: return run("\xCC\x81", random_() % 4 == 0 ? 2'000 : 3);  // combining acute accents
      case 4: return run("\n", 50) + run(" ", 100);
      default: return words[random_() % words.size()] + (random_() % 2 ? " " : "");
    }
  }

  std::mt19937 random_;
};

struct Definition {
  std::string name;
  Json json;
  std::size_t length;
  // Texts made for it beyond the random ones.
  std::vector<std::string> texts;
};

std::string spaces(std::size_t n) { return std::string(n, ' '); }

std::string words(std::size_t bytes) { return filled("a photo of a cat ", bytes); }

std::vector<Definition> definitions() {
  std::vector<Definition> all;
  for (const char* name :
       {"clip_bpe.json", "feature_bert_like.json", "feature_bert_normalizer.json",
        "feature_byte_level.json", "feature_metaspace_first.json", "feature_precompiled_first.json",
        "feature_split_behaviours.json", "gemma_bpe.json", "xlmr_unigram.json"}) {
    all.push_back({name, fixture_json(name), 77, {}});
  }
  const auto with_normalizer_first = [](Json definition, Json step) {
    auto& steps = definition["normalizer"]["normalizers"];
    steps.insert(steps.begin(), std::move(step));
    return definition;
  };
  const Json clip = fixture_json("clip_bpe.json");
  all.push_back(
      {"tags stripped",
       with_normalizer_first(
           clip, {{"type", "Replace"}, {"pattern", {{"Regex", "<[a-z][^>]*>"}}}, {"content", ""}}),
       77,
       {"a photo <b" + words(20'000) + "> of a zebra " + words(20'000)}});
  Json quoted = clip;
  auto& splits = quoted["pre_tokenizer"]["pretokenizers"];
  splits.insert(splits.begin(), Json{{"type", "Split"},
                                     {"pattern", {{"Regex", "\"[^\"]*\""}}},
                                     {"behavior", "Removed"},
                                     {"invert", false}});
  all.push_back({"quotes removed", quoted, 77, {"a \"" + words(20'000) + "\" " + words(20'000)}});
  all.push_back({"look-ahead rewrite",
                 with_normalizer_first(clip, {{"type", "Replace"},
                                              {"pattern", {{"Regex", "photo(?=[\\s\\S]*zebra)"}}},
                                              {"content", "cat"}}),
                 77,
                 {words(40'000) + "zebra"}});
  all.push_back(
      {"new lines rewritten",
       with_normalizer_first(
           clip, {{"type", "Replace"}, {"pattern", {{"String", "\n"}}}, {"content", " newline "}}),
       77,
       {spaces(20'000) + "\n" + spaces(20'000) + words(20'000)}});
  // Every space a word of its own, and a token that takes the spaces before it along.
  Json spaced = fixture_json("gemma_bpe.json");
  spaced["normalizer"] = nullptr;
  spaced["pre_tokenizer"] = {{"type", "Split"},
                             {"pattern", {{"String", " "}}},
                             {"behavior", "Isolated"},
                             {"invert", false}};
  for (auto& token : spaced["added_tokens"]) {
    if (token["content"] == "<mask>") token["lstrip"] = true;
  }
  all.push_back({"spaces taken by a token",
                 spaced,
                 64,
                 {"a photo" + spaces(20'000) + "<mask> " + words(20'000)}});
  Json uncollapsed = fixture_json("xlmr_unigram.json");
  auto& xlmr_steps = uncollapsed["normalizer"]["normalizers"];
  xlmr_steps.erase(xlmr_steps.end() - 1);  // the " {2,}" collapse
  all.push_back(
      {"spaces not collapsed",
       uncollapsed,
       77,
       {"a photo" + spaces(20'000) + "<mask> " + words(20'000), spaces(20'000) + words(20'000)}});
  return all;
}

// How many random texts each definition gets; ORVANE_CONTEXT_IDS_TEXTS asks for more by hand.
int random_texts() {
  const char* asked = std::getenv("ORVANE_CONTEXT_IDS_TEXTS");
  return asked ? std::atoi(asked) : 6;
}

TEST(ContextIds, EqualTheWholeTextsIdsForEveryDefinition) {
  const int count = random_texts();
  int seed = 0;
  for (const Definition& definition : definitions()) {
    const auto t = loaded(definition.json);
    std::vector<std::string> texts = definition.texts;
    TextMaker maker(70 + seed++);
    for (int i = 0; i < count; ++i) texts.push_back(maker.text());
    int differ = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(definition.name + " text " + std::to_string(i));
      const auto ids = context_ids(t, texts[i], definition.length);
      ASSERT_TRUE(ids.ok()) << ids.error().message;
      if (*ids != whole_text_ids(t, texts[i], definition.length)) ++differ;
    }
    EXPECT_EQ(differ, 0) << definition.name << ": of " << texts.size() << " texts";
  }
}

// A text whose prefixes never give the context's ids (one word of megabytes after megabytes of
// white space) costs no more than twice what reading it whole costs.
TEST(ContextIds, ATextWhosePrefixesGiveNothingCostsAtMostTwiceTheWholeText) {
  const auto t = loaded(fixture_json("gemma_bpe.json"));
  const std::string text = spaces(2 * 1024 * 1024) + std::string(2 * 1024 * 1024, 'a');
  const auto timed = [](const std::function<void()>& work) {
    const auto started = std::chrono::steady_clock::now();
    work();
    return std::chrono::steady_clock::now() - started;
  };
  std::vector<std::int64_t> whole;
  const auto whole_took = timed([&] { whole = whole_text_ids(t, text, 64); });
  const auto start_took = timed([&] {
    const auto ids = context_ids(t, text, 64);
    ASSERT_TRUE(ids.ok()) << ids.error().message;
    EXPECT_EQ(*ids, whole);
  });
  EXPECT_LT(start_took, 2 * whole_took + std::chrono::milliseconds(500));
}

// The prefixes' regular expression searches do not spend the whole text's budget: a text the
// whole encode answers is answered.
TEST(ContextIds, ATextTheWholeEncodeAnswersIsAnswered) {
  Json definition = fixture_json("clip_bpe.json");
  auto& steps = definition["normalizer"]["normalizers"];
  steps.insert(steps.begin(), Json{{"type", "Replace"},
                                   {"pattern", {{"Regex", "(?:\\p{L}|\\p{L}\\p{L}){0,5}\\d"}}},
                                   {"content", "#"}});
  const auto t = loaded(definition);
  const std::string text(512 * 1024, 'a');
  const auto ids = context_ids(t, text, 77);
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  EXPECT_EQ(*ids, whole_text_ids(t, text, 77));
}

TEST(NarrowTokenIds, FitsInt32OrNamesTheId) {
  auto fits = narrow_token_ids({0, 1, 2147483647});
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(*fits, (std::vector<std::int32_t>{0, 1, 2147483647}));
  auto too_big = narrow_token_ids({5, 2147483648LL, 4294967295LL});
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message, "text input token id 2147483648 does not fit Int32");
}

}  // namespace
}  // namespace orvane::cortex::service::clip
