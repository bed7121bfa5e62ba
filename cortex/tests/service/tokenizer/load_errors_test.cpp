// Definitions that cannot be used are refused with "failed to load tokenizer: " and the reason.

#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "service/tokenizer/tokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace orvane::cortex::service::tokenizer {
namespace {

using Json = nlohmann::json;

// A minimal valid definition that each case breaks in one place.
Json base_definition() {
  // The vocabulary and merge agree with each other: "a" (0) and "b" (1) merge into "ab" (2). A
  // case that breaks one field therefore meets no other error first.
  return Json::parse(R"({
    "version": "1.0", "truncation": null, "padding": null, "added_tokens": [],
    "normalizer": null, "pre_tokenizer": null, "post_processor": null, "decoder": null,
    "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b"]}})");
}

// Each call edits its own fresh copy, so one case cannot affect another. The result is compact
// JSON on a single line.
std::string with(const std::function<void(Json&)>& change) {
  Json definition = base_definition();
  change(definition);
  return definition.dump();
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The message leaves out the common "failed to load tokenizer: " prefix, which the
// test adds.
struct ErrorCase {
  const char* name;
  std::string document;
  std::string message;
};

// Returns a document depth + 1 levels deep: 127 arrays give 128 levels, the deepest accepted, and
// 128 arrays give 129, which is refused. The rest of the document is a valid, empty model, so that
// depth alone decides the outcome.
std::string nested_arrays(int depth) {
  // "version" holds the arrays, so the top-level object adds one level.
  return R"({"model": {"type": "BPE", "vocab": {}, "merges": []}, "version": )" +
         std::string(depth, '[') + std::string(depth, ']') + "}";
}

class LoadErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LoadErrors, ReportTheReason) {
  const auto result = Tokenizer::from_json(GetParam().document);
  ASSERT_FALSE(result.ok());
  // The whole message is compared, so rewording an error or changing the path it names needs the
  // matching case changed too.
  EXPECT_EQ(result.error().message, "failed to load tokenizer: " + GetParam().message);
}

// The nested braces make the object {"type": "Foo"}, not an array. It is shared by the cases that
// put an unknown type in different components.
const Json kUnknownType = {{"type", "Foo"}};

INSTANTIATE_TEST_SUITE_P(
    Documents, LoadErrors,
    ::testing::Values(
        ErrorCase{"empty", "", "the document is empty"},
        ErrorCase{"only_white_space", " \n\t ", "the document is empty"},
        ErrorCase{"array", "[1, 2]", "the document must be a JSON object"},
        ErrorCase{"number", "42", "the document must be a JSON object"},
        ErrorCase{"byte_order_mark", "\xEF\xBB\xBF" + base_definition().dump(),
                  "the document must be a JSON object"},
        ErrorCase{"trailing_content", base_definition().dump() + " {}",
                  "syntax error at line 1, column " +
                      std::to_string(base_definition().dump().size() + 2) +
                      ": unexpected content after the JSON value"},
        ErrorCase{"missing_value", "{\"model\": }",
                  "syntax error at line 1, column 11: unexpected character"},
        ErrorCase{"unclosed_object", "{\"model\": {}",
                  "syntax error at line 1, column 13: unexpected end of input inside a container"},
        ErrorCase{"bad_escape", "{\"version\": \"\\x\"}",
                  "syntax error at line 1, column 14: invalid escape sequence"},
        ErrorCase{"lone_surrogate", "{\"version\": \"\\udc00\"}",
                  "syntax error at line 1, column 14: lone low surrogate in \\u escape"},
        ErrorCase{"unpaired_high_surrogate", "{\"version\": \"\\ud83d.\"}",
                  "syntax error at line 1, column 14: high surrogate without a low surrogate"},
        ErrorCase{"short_unicode_escape", "{\"version\": \"\\u12\"}",
                  "syntax error at line 1, column 14: invalid \\u escape"},
        ErrorCase{"malformed_utf8", "{\n\"version\": \"\xC3\x28\"}",
                  "syntax error at line 2, column 13: invalid UTF-8 inside a string"},
        ErrorCase{"leading_zero", "{\"version\": 01}",
                  "syntax error at line 1, column 14: invalid number: leading zero"},
        ErrorCase{"too_deep", nested_arrays(128), "nesting deeper than 128 levels"},
        ErrorCase{"unknown_field", with([](Json& d) { d["extra"] = 1; }),
                  "definition: unknown field \"extra\""},
        ErrorCase{"no_model", with([](Json& d) { d.erase("model"); }),
                  "definition: missing field \"model\""},
        ErrorCase{"unknown_model", with([](Json& d) { d["model"]["type"] = "WordPiece"; }),
                  "model: unknown model type \"WordPiece\""},
        ErrorCase{"unknown_normalizer", with([](Json& d) { d["normalizer"] = kUnknownType; }),
                  "normalizer: unknown normalizer type \"Foo\""},
        ErrorCase{"unknown_nested_normalizer", with([](Json& d) {
                    // The first entry is a known type, so the expected path must carry index 1,
                    // the position of the bad entry, and not just the name of the list.
                    d["normalizer"] = {{"type", "Sequence"},
                                       {"normalizers", {{{"type", "NFC"}}, kUnknownType}}};
                  }),
                  "normalizer.normalizers[1]: unknown normalizer type \"Foo\""},
        ErrorCase{"unknown_pre_tokenizer", with([](Json& d) { d["pre_tokenizer"] = kUnknownType; }),
                  "pre_tokenizer: unknown pre-tokenizer type \"Foo\""},
        ErrorCase{"unknown_post_processor",
                  with([](Json& d) { d["post_processor"] = kUnknownType; }),
                  "post_processor: unknown post-processor type \"Foo\""},
        ErrorCase{"unknown_decoder", with([](Json& d) { d["decoder"] = kUnknownType; }),
                  "decoder: unknown decoder type \"Foo\""},
        ErrorCase{"component_without_type", with([](Json& d) { d["normalizer"] = Json::object(); }),
                  "normalizer: has no \"type\""},
        ErrorCase{"merge_of_unknown_token", with([](Json& d) { d["model"]["merges"] = {"a c"}; }),
                  "model.merges: token \"c\" is not in the vocabulary"},
        ErrorCase{"merge_line_with_three_tokens",
                  with([](Json& d) { d["model"]["merges"] = {"a b c"}; }),
                  "model.merges: line 1 is not two tokens separated by one space"},
        ErrorCase{"mixed_merge_forms", with([](Json& d) {
                    // One merge written in both forms, first as a string and then as a pair. The
                    // mixture is what must be refused.
                    d["model"]["merges"] = {"a b", {"a", "b"}};
                  }),
                  "model.merges: entries must all be \"a b\" strings or all [\"a\", \"b\"] pairs"},
        ErrorCase{"bpe_without_merges", with([](Json& d) { d["model"].erase("merges"); }),
                  "model: missing field \"merges\""},
        ErrorCase{"negative_id", with([](Json& d) { d["model"]["vocab"]["a"] = -1; }),
                  "model.vocab: every id must be a non-negative integer"},
        ErrorCase{"unigram_entry", with([](Json& d) {
                    // The entry has the right length, but its score is a string, so the element
                    // types are tested and not only the count.
                    d["model"] = Json::parse(R"({"type": "Unigram", "vocab": [["a", "x"]]})");
                  }),
                  "model.vocab: every entry must be a [token, score] pair"},
        ErrorCase{"unigram_unk_id", with([](Json& d) {
                    // The vocabulary has one entry, so 0 is the only valid index and 1 is the
                    // first one past the end.
                    d["model"] =
                        Json::parse(R"({"type": "Unigram", "unk_id": 1, "vocab": [["a", -1.0]]})");
                  }),
                  "model.unk_id: is not an index of the vocabulary"},
        ErrorCase{"dropout", with([](Json& d) { d["model"]["dropout"] = 0.1; }),
                  "model.dropout: random merge dropout is not supported for encoding"},
        ErrorCase{"invalid_regex", with([](Json& d) {
                    // The other Split fields are filled in, which leaves the unclosed group as the
                    // only error to report.
                    d["pre_tokenizer"] = {{"type", "Split"},
                                          {"pattern", {{"Regex", "(a"}}},
                                          {"behavior", "Isolated"},
                                          {"invert", false}};
                  }),
                  "pre_tokenizer: invalid regular expression \"(a\": end pattern with unmatched "
                  "parenthesis"},
        ErrorCase{"bad_charsmap", with([](Json& d) {
                    // An asterisk is not in the base64 alphabet, so this fails at decoding, before
                    // any map could be read from it.
                    d["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", "***"}};
                  }),
                  "normalizer: precompiled_charsmap is not valid base64"},
        ErrorCase{"added_token_field", with([](Json& d) {
                    // The id and content match the base vocabulary, where "a" is 0, and every
                    // field but "special" is present. The path names index 0, the only entry.
                    d["added_tokens"] = {{{"id", 0},
                                          {"content", "a"},
                                          {"single_word", false},
                                          {"lstrip", false},
                                          {"rstrip", false},
                                          {"normalized", false}}};
                  }),
                  "added_tokens[0]: missing field \"special\""},
        ErrorCase{"padding_field", with([](Json& d) {
                    // Padding is null in the base definition; once it is an object, "pad_id" has
                    // to be given even though "pad_token" is.
                    d["padding"] = {{"strategy", "BatchLongest"},
                                    {"direction", "Right"},
                                    {"pad_type_id", 0},
                                    {"pad_token", "[PAD]"}};
                  }),
                  "padding: missing field \"pad_id\""},
        ErrorCase{
            "template_token", with([](Json& d) {
              // The template uses "[X]" while special_tokens is empty, so nothing says which ids
              // the token stands for.
              d["post_processor"] = Json::parse(R"({"type": "TemplateProcessing",
                      "single": [{"SpecialToken": {"id": "[X]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
                      "pair": [], "special_tokens": {}})");
            }),
            "post_processor: special token \"[X]\" of the template is not in special_tokens"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(LoadErrors, NestingOf128LevelsIsAccepted) {
  // 127 arrays inside the top-level object make exactly 128 levels. Together with the "too_deep"
  // case this pins both sides of the limit.
  const auto result = Tokenizer::from_json(nested_arrays(127));
  EXPECT_TRUE(result.ok()) << result.error().message;
}

TEST(LoadErrors, UnreadableFilesGiveTheSystemError) {
  const auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "failed to load tokenizer: No such file or directory");

  // The path exists here, so this covers a different failure from the missing file above, with its
  // own system message.
  const auto directory = Tokenizer::from_file(std::filesystem::temp_directory_path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message, "failed to load tokenizer: Is a directory");
}

// A definition named by a model root is read through one checked descriptor: what would never
// end or never arrive is refused at once.
TEST(LoadErrors, DefinitionsThatAreNoFileOrTooLargeAreRefusedAtOnce) {
  const orvane::testing::TempDir dir;
  const auto path = dir.path() / "tokenizer.json";
  // A FIFO without a writer would block a plain open, /dev/zero would supply bytes without end,
  // and the last file is one byte over the limit of 64 * 1024 * 1024 = 67108864. The device is
  // reached through a symbolic link, so the reason must describe the link's target.
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"not a regular file (a FIFO)", [&] { orvane::testing::make_fifo(path); }},
      {"not a regular file (a character device)",
       [&] { std::filesystem::create_symlink("/dev/zero", path); }},
      {"file is larger than 67108864 bytes",
       [&] { orvane::testing::write_sparse_file(path, kMaxDefinitionBytes + 1); }},
  };
  for (const auto& [reason, make] : cases) {
    SCOPED_TRACE(reason);
    // The cases share one path, and creating a link fails if the name is taken. In the first round
    // there is nothing to remove, which is no error; later this removes the link itself and leaves
    // /dev/zero alone.
    std::filesystem::remove(path);
    make();
    const auto started = std::chrono::steady_clock::now();
    const auto result = Tokenizer::from_file(path);
    // Elapsed time is measured, not processor time, because a read waiting for data uses hardly
    // any processor time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "failed to load tokenizer: " + reason);
  }
}

TEST(LoadErrors, FileContentGoesThroughTheSameChecks) {
  const orvane::testing::TempDir dir;
  // Valid JSON of the wrong kind: the file is read without trouble, and the message must equal the
  // one from_json gives for an array.
  const auto result = Tokenizer::from_file(dir.write("tokenizer.json", "[]"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "failed to load tokenizer: the document must be a JSON object");
}

}  // namespace
}  // namespace orvane::cortex::service::tokenizer
