// The prompt profile file: where it is found, how strictly it is read and what it must hold.
// Each case breaks a minimal valid file in one place and asserts the exact message.

#include "service/image_analysis/prompt_profiles.h"

#include "orvane/testing/scoped_env.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "tests/service/image_analysis/child_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace orvane::cortex::service::image_analysis {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::write_file;
using testing::in_child;

// Kept apart from the expected messages so that each table row states only the part that differs.
const std::string kPrefix = "invalid prompt profile config: ";

// Holds all five persona levels, because leaving out any one of them would be a fault of its own
// and would mask the fault a case wants to show.
Json rated_task() {
  return Json{{"system", "Rate."},
              {"severity_append",
               {{"lite", "L."}, {"normal", "N."}, {"high", "H."}, {"xhigh", "X."}, {"max", "M."}}},
              {"instruction", "Rate this."},
              {"return_instruction", "Return JSON."}};
}

// Has no `display_name`, which makes every case built on it also rely on that field being
// optional.
Json minimal_profile(std::string id) {
  return Json{{"id", std::move(id)},
              {"describe",
               {{"system", "Describe."},
                {"instruction", "Describe this."},
                {"return_instruction", "Return JSON."}}},
              {"score", rated_task()},
              {"analyze", rated_task()}};
}

// The id "p" serves both as the default and as the only profile, so changing just one of the two
// breaks the file. `Json::array` is spelled out because braces around a single JSON value may copy
// that value instead of wrapping it in a list.
Json minimal_file() {
  return Json{{"schema_version", 1},
              {"default_profile_id", "p"},
              {"profiles", Json::array({minimal_profile("p")})}};
}

// Applies the change to a fresh minimal file and returns its text, so cases cannot affect one
// another.
std::string with(const std::function<void(Json&)>& change) {
  Json file = minimal_file();
  change(file);
  return file.dump();
}

// Edits the text for faults a JSON object cannot hold, such as a key that appears twice. Only the
// first match is replaced, and the marker has to be present: without a match `replace` throws
// `std::out_of_range`.
std::string replaced(std::string text, const std::string& marker, const std::string& replacement) {
  return text.replace(text.find(marker), marker.size(), replacement);
}

// Loads `content` from a file that the variable names.
ProviderResult<PromptFile> load_text(const TempDir& dir, const std::string& content) {
  // `load_error` looks for this same file name when it masks the path, so the two must change
  // together.
  const fs::path file = dir.path() / "prompts.json";
  write_file(file, content);
  return load_prompt_profiles(PromptSearch{.variable = file.string()});
}

// Gives the message to compare, or "(loaded)" if the file was accepted, which then fails against
// any expected message. On the way it checks that every fault is of the `Upstream` kind.
std::string load_error(const std::string& content) {
  TempDir dir;
  auto loaded = load_text(dir, content);
  if (loaded.ok()) return "(loaded)";
  EXPECT_EQ(loaded.error().kind(), ProviderError::Kind::Upstream);
  std::string message = loaded.error().message();
  // The path differs per run; the rest is what the case asserts.
  const std::string path = (dir.path() / "prompts.json").string();
  // Parse errors name the file but validation errors do not, so a message without the path is
  // normal and passes through unchanged.
  if (auto at = message.find(path); at != std::string::npos)
    message.replace(at, path.size(), "<path>");
  return message;
}

TEST(PromptFile, MinimalFileLoads) {
  TempDir dir;
  auto loaded = load_text(dir, minimal_file().dump());
  // Stops the test on failure, since the lines below need the loaded value.
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const PromptFile& file = loaded.value();
  EXPECT_EQ(file.schema_version, 1u);
  ASSERT_EQ(file.profiles.size(), 1u);
  EXPECT_FALSE(file.profiles[0].display_name.has_value());
  EXPECT_EQ(file.profiles[0].score.severity_append.at("xhigh"), "X.");
}

// `content` is the whole text of the file, not a fragment, so a row can also hold something that
// is not JSON at all.
struct ErrorCase {
  const char* name;
  std::string content;
  std::string message;  // after the prefix
};

class PromptFileErrors : public ::testing::TestWithParam<ErrorCase> {};

// The whole message is compared, so a row breaking two rules also pins which one is reported
// first.
TEST_P(PromptFileErrors, ReportTheFirstFault) {
  EXPECT_EQ(load_error(GetParam().content), kPrefix + GetParam().message);
}

// Marks faults found while reading the text. `<path>` is what `load_error` puts in place of the
// real path.
const std::string kParse = "failed to parse prompt profile JSON <path>: ";

// These files parse into the right shape and then break a rule about their content. White space
// alone counts as empty, including the ideographic space in `blank_default`. Ids appear in
// messages as written, so the default " p " shows up with two spaces on each side.
INSTANTIATE_TEST_SUITE_P(
    Validation, PromptFileErrors,
    ::testing::Values(
        ErrorCase{"version_2", with([](Json& f) { f["schema_version"] = 2; }),
                  "unsupported prompt schema_version 2; expected 1"},
        ErrorCase{"version_0_before_blank_default", with([](Json& f) {
                    // Two faults at once: the version must be reported, not the blank default that
                    // comes with it.
                    f["schema_version"] = 0;
                    f["default_profile_id"] = "";
                  }),
                  "unsupported prompt schema_version 0; expected 1"},
        ErrorCase{"blank_default", with([](Json& f) { f["default_profile_id"] = " \u3000"; }),
                  "default_profile_id must not be empty"},
        ErrorCase{"no_profiles", with([](Json& f) { f["profiles"] = Json::array(); }),
                  "profiles must contain at least one profile"},
        ErrorCase{"blank_profile_id", with([](Json& f) { f["profiles"][0]["id"] = "\t"; }),
                  "profile.id must not be empty"},
        ErrorCase{"duplicate_id",
                  with([](Json& f) { f["profiles"].push_back(minimal_profile("p")); }),
                  "duplicate prompt profile id p"},
        ErrorCase{"blank_describe_system",
                  with([](Json& f) { f["profiles"][0]["describe"]["system"] = ""; }),
                  "describe.system must not be empty"},
        ErrorCase{"blank_describe_return",
                  with([](Json& f) { f["profiles"][0]["describe"]["return_instruction"] = " "; }),
                  "describe.return_instruction must not be empty"},
        ErrorCase{"blank_score_instruction",
                  with([](Json& f) { f["profiles"][0]["score"]["instruction"] = "\n"; }),
                  "score.instruction must not be empty"},
        ErrorCase{"score_without_xhigh", with([](Json& f) {
                    f["profiles"][0]["score"]["severity_append"].erase("xhigh");
                  }),
                  "score.severity_append.xhigh is required"},
        ErrorCase{"score_empty_personas", with([](Json& f) {
                    // With every level gone, the message names `lite`, so that level is looked for
                    // ahead of the other four.
                    f["profiles"][0]["score"]["severity_append"] = Json::object();
                  }),
                  "score.severity_append.lite is required"},
        ErrorCase{"score_level_in_capitals", with([](Json& f) {
                    // Level names in the file are case-sensitive, unlike a severity in a request,
                    // where "LITE" is accepted. "Lite" is just an unknown extra level here, and
                    // `lite` counts as missing.
                    auto& personas = f["profiles"][0]["score"]["severity_append"];
                    personas.erase("lite");
                    personas["Lite"] = "L.";
                  }),
                  "score.severity_append.lite is required"},
        ErrorCase{"blank_score_persona",
                  with([](Json& f) { f["profiles"][0]["score"]["severity_append"]["max"] = " "; }),
                  "score.severity_append.max must not be empty"},
        ErrorCase{"blank_analyze_system",
                  with([](Json& f) { f["profiles"][0]["analyze"]["system"] = ""; }),
                  "analyze.system must not be empty"},
        ErrorCase{"analyze_without_max", with([](Json& f) {
                    f["profiles"][0]["analyze"]["severity_append"].erase("max");
                  }),
                  "analyze.severity_append.max is required"},
        ErrorCase{"blank_analyze_persona", with([](Json& f) {
                    // An empty persona is told apart from an absent one: "must not be empty" here,
                    // "is required" when the key is gone.
                    f["profiles"][0]["analyze"]["severity_append"]["high"] = "";
                  }),
                  "analyze.severity_append.high must not be empty"},
        ErrorCase{"default_with_spaces", with([](Json& f) { f["default_profile_id"] = " p "; }),
                  "default_profile_id  p  is not present in profiles"},
        ErrorCase{"default_missing_from_profiles",
                  with([](Json& f) { f["default_profile_id"] = "q"; }),
                  "default_profile_id q is not present in profiles"},
        ErrorCase{"first_profile_fault_wins", with([](Json& f) {
                    // The first profile is checked through to its `analyze` task before the blank
                    // id of the second one is looked at.
                    f["profiles"][0]["analyze"]["system"] = "";
                    f["profiles"].push_back(minimal_profile(""));
                  }),
                  "analyze.system must not be empty"}),
    [](const auto& info) { return std::string(info.param.name); });

// These texts fail before any content rule is checked, and the message gives the place of the
// fault, such as `profiles[0].describe`. In `trailing_value`, a valid text of n bytes is followed
// by a space at column n + 1 and the brace at n + 2. In `version_past_32_bits`, 4294967297 is 2^32
// + 1; cut down to 32 bits it would become 1, the accepted version, so the range has to be checked
// on the full number.
INSTANTIATE_TEST_SUITE_P(
    Reading, PromptFileErrors,
    ::testing::Values(
        ErrorCase{"not_json", "schema_version = 1",
                  kParse + "parse error at line 1, column 1: syntax error while parsing value - "
                           "invalid literal; last read: 's'"},
        ErrorCase{
            "byte_order_mark", "\xEF\xBB\xBF" + minimal_file().dump(),
            kParse + "a byte order mark at line 1, column 1 is not allowed before the JSON value"},
        ErrorCase{"trailing_value", minimal_file().dump() + " {}",
                  kParse + "parse error at line 1, column " +
                      std::to_string(minimal_file().dump().size() + 2) +
                      ": syntax error while parsing value - unexpected '{'; expected end of input"},
        ErrorCase{
            "repeated_key_in_record",
            R"({"schema_version": 1, "schema_version": 1, "default_profile_id": "p", "profiles": []})",
            kParse + "duplicate field \"schema_version\" in struct PromptFile"},
        ErrorCase{
            "repeated_key_in_task",
            replaced(with([](Json& f) { f["profiles"][0]["describe"]["system"] = "@@"; }), "\"@@\"",
                     "\"a\", \"system\": \"b\""),
            kParse + "profiles[0].describe: duplicate field \"system\" in struct SimpleTaskPrompt"},
        ErrorCase{"missing_key", with([](Json& f) { f["profiles"][0].erase("score"); }),
                  kParse + "profiles[0]: missing field \"score\" in struct PromptProfile"},
        ErrorCase{
            "wrong_kind", with([](Json& f) { f["profiles"][0]["describe"]["instruction"] = 5; }),
            kParse +
                "profiles[0].describe.instruction: invalid type: integer 5, expected a string"},
        ErrorCase{"record_of_wrong_kind", with([](Json& f) { f["profiles"][0]["score"] = "rate"; }),
                  kParse + "profiles[0].score: invalid type: string \"rate\", expected struct "
                           "ScoreTaskPrompt"},
        ErrorCase{"array_of_wrong_length", with([](Json& f) {
                    // A task may be written as an array, but then it needs all four elements; the
                    // return instruction is absent here.
                    f["profiles"][0]["analyze"] = Json::array({"s", Json::object(), "i"});
                  }),
                  kParse + "profiles[0].analyze: invalid length 3, expected struct "
                           "AnalyzeTaskPrompt with 4 elements"},
        ErrorCase{
            "negative_version", with([](Json& f) { f["schema_version"] = -1; }),
            kParse +
                "schema_version: invalid value: integer -1, expected an unsigned 32-bit integer"},
        ErrorCase{"fractional_version", with([](Json& f) { f["schema_version"] = 1.5; }),
                  kParse + "schema_version: invalid type: floating point 1.5, expected an unsigned "
                           "32-bit integer"},
        ErrorCase{"version_past_32_bits",
                  with([](Json& f) { f["schema_version"] = 4294967297ULL; }),
                  kParse + "schema_version: invalid value: integer 4294967297, expected an "
                           "unsigned 32-bit integer"},
        ErrorCase{"profiles_not_a_list", with([](Json& f) { f["profiles"] = Json::object(); }),
                  kParse + "profiles: invalid type: a map, expected a sequence"},
        ErrorCase{"persona_not_text", with([](Json& f) {
                    // The place in the message reaches down to the persona's key, not just to the
                    // map that holds it.
                    f["profiles"][0]["score"]["severity_append"]["lite"] = true;
                  }),
                  kParse + "profiles[0].score.severity_append.lite: invalid type: boolean true, "
                           "expected a string"},
        ErrorCase{"too_deep", with([](Json& f) {
                    // Starts one level deep and is wrapped 200 times, which makes 201 arrays
                    // inside the file's own object: 202 levels against a limit of 128.
                    Json deep = Json::array();
                    for (int i = 0; i < 200; ++i) deep = Json::array({deep});
                    // Unknown keys are otherwise ignored, so this shows that the depth limit
                    // covers ignored values as well.
                    f["unknown"] = deep;
                  }),
                  kParse + "nesting deeper than 128 levels"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PromptFile, ToleratesWhatTheFormatAllows) {
  // Unknown keys at every level, a null display name, a repeated persona (the last counts),
  // records written as arrays, ids that differ only by spaces, an extra persona level.
  const std::string persona_repeat =
      R"({"lite": "first", "lite": "L.", "normal": "N.", "high": "H.", "xhigh": "X.", "max": "M.", "extra": "E."})";
  // The first profile mixes both notations, with `describe` and `analyze` as arrays and `score` as
  // an object. The second is an array throughout, its elements being id, display name, describe,
  // score and analyze.
  const std::string content =
      R"({"schema_version": 1, "unknown": {"deep": [1, 2]}, "default_profile_id": "p",
    "profiles": [
      {"id": "p", "display_name": null, "note": 3,
       "describe": ["Describe.", "Describe this.", "Return JSON."],
       "score": {"system": "Rate.", "severity_append": )" +
      persona_repeat +
      R"(, "instruction": "Rate this.", "return_instruction": "Return JSON.", "x": null},
       "analyze": ["Analyze.", )" +
      persona_repeat + R"(, "Analyze this.", "Return JSON."]},
      [" p ", "Spaced", ["d", "i", "r"], ["s", {"lite": "l", "normal": "n", "high": "h", "xhigh": "x", "max": "m"}, "i", "r"],
       ["s", {"lite": "l", "normal": "n", "high": "h", "xhigh": "x", "max": "m"}, "i", "r"]]
    ]})";
  TempDir dir;
  auto loaded = load_text(dir, content);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const PromptFile& file = loaded.value();
  // "p" and " p " both survive: ids are compared for duplicates without trimming, just as profile
  // selection compares them.
  ASSERT_EQ(file.profiles.size(), 2u);
  // The text gives `lite` twice, first as "first" and then as "L.". In the persona map the later
  // value replaces the earlier one, whereas a repeated key in a record is an error.
  EXPECT_EQ(file.profiles[0].score.severity_append.at("lite"), "L.");
  EXPECT_EQ(file.profiles[0].analyze.system, "Analyze.");
  EXPECT_EQ(file.profiles[1].id, " p ");
  // In array form the display name is the second element, so it has to be filled or null for the
  // later ones to keep their places.
  EXPECT_EQ(file.profiles[1].display_name, "Spaced");
  EXPECT_EQ(file.profiles[1].describe.return_instruction, "r");
}

// --- Where the file is found.

std::string search_error(const PromptSearch& search) {
  // Unlike `load_error`, this leaves the path in the message, because these tests care about which
  // path is named.
  auto loaded = load_prompt_profiles(search);
  return loaded.ok() ? "(loaded)" : loaded.error().message();
}

// A valid file waits at the default location throughout, so any fallback would show up as
// "(loaded)" instead of the expected error.
TEST(PromptSearch, TheVariableNeverFallsBack) {
  TempDir dir;
  write_file(dir.path() / kDefaultPromptProfileFile, minimal_file().dump());
  const auto with_variable = [&](std::string value) {
    return PromptSearch{.variable = std::move(value), .current_dir = dir.path()};
  };
  const std::string missing = (dir.path() / "missing.json").string();
  EXPECT_EQ(
      search_error(with_variable(missing)),
      kPrefix + "ORVANE_CORTEX_PROMPT_PROFILE_PATH does not point to a JSON file: " + missing);
  // A directory exists at this path but is not a file, so it gets the same message as a missing
  // path.
  EXPECT_EQ(search_error(with_variable(dir.path().string())),
            kPrefix + "ORVANE_CORTEX_PROMPT_PROFILE_PATH does not point to a JSON file: " +
                dir.path().string());
  // An empty value still counts as set: it is an error with nothing after the colon, not a reason
  // to search the default locations.
  EXPECT_EQ(search_error(with_variable("")),
            kPrefix + "ORVANE_CORTEX_PROMPT_PROFILE_PATH does not point to a JSON file: ");

  // Any extension is read; what is not JSON then fails in parsing.
  write_file(dir.path() / "prompts.txt", minimal_file().dump());
  EXPECT_TRUE(load_prompt_profiles(with_variable((dir.path() / "prompts.txt").string())).ok());
  write_file(dir.path() / "notes.md", "# notes");
  // `rfind` with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this text. The parser's own wording after the path is left open.
  EXPECT_EQ(search_error(with_variable((dir.path() / "notes.md").string()))
                .rfind(kPrefix + "failed to parse prompt profile JSON " +
                           (dir.path() / "notes.md").string() + ": ",
                       0),
            0u);

  // A value that is not Unicode text counts as unset: the default locations are searched.
  EXPECT_TRUE(load_prompt_profiles(with_variable("\xff\xfe")).ok());
}

// The order is working directory, executable's directory, source directory. The files are added
// from the last place to the first, so each new one must take over from the one before it.
TEST(PromptSearch, CandidatesInOrderAndDirectoriesSkipped) {
  TempDir current, beside, source;
  // Changes the default and the profile's id together, because a default that names no profile
  // would be rejected. The default id then tells which file was loaded.
  const auto profile_named = [](const char* id) {
    Json file = minimal_file();
    file["default_profile_id"] = id;
    file["profiles"][0]["id"] = id;
    return file.dump();
  };
  const auto chosen = [](const PromptSearch& search) {
    auto loaded = load_prompt_profiles(search);
    return loaded.ok() ? loaded.value().default_profile_id : loaded.error().message();
  };
  const PromptSearch all{
      .current_dir = current.path(), .executable_dir = beside.path(), .source_dir = source.path()};
  // When nothing is found, the message names the relative default path and none of the directories
  // that were tried.
  EXPECT_EQ(chosen(all), kPrefix +
                             "could not find default prompt profile JSON at "
                             "configs/prompts/image_analysis_system_prompts.json");

  write_file(source.path() / kDefaultPromptProfileFile, profile_named("source"));
  EXPECT_EQ(chosen(all), "source");
  write_file(beside.path() / kDefaultPromptProfileFile, profile_named("beside"));
  EXPECT_EQ(chosen(all), "beside");
  // Creates a directory at the very path where the file is expected, along with its parents.
  fs::create_directories(current.path() / kDefaultPromptProfileFile);
  EXPECT_EQ(chosen(all), "beside") << "a directory at a candidate path is skipped";
  // Removes only the last, empty directory, which frees the name for the real file written next.
  fs::remove(current.path() / kDefaultPromptProfileFile);
  write_file(current.path() / kDefaultPromptProfileFile, profile_named("current"));
  EXPECT_EQ(chosen(all), "current");
  // Only one base is set here. The two left unset are passed over without an error.
  EXPECT_EQ(chosen(PromptSearch{.executable_dir = beside.path()}), "beside")
      << "unknown bases are left out";
}

TEST(PromptSearch, OnlyARegularFileWithinTheBoundIsRead) {
  TempDir dir;
  const auto at = [&](const char* name) { return dir.path() / name; };
  // The byte 0xE9 is "é" in Latin-1. In UTF-8 it opens a three-byte sequence, and the quote after
  // it cannot continue one, so the text is invalid.
  write_file(at("latin1.json"), "{\"schema_version\": 1, \"default_profile_id\": \"caf\xe9\"}");
  std::string at_bound = minimal_file().dump();
  // Pads with spaces after the closing brace, which JSON allows, so the file stays valid and only
  // its size matters. Exactly at the bound it loads; the one extra space in the next file puts it
  // over.
  at_bound.resize(kMaxPromptProfileFileBytes, ' ');
  write_file(at("at_bound.json"), at_bound);
  write_file(at("over_bound.json"), at_bound + " ");
  // Were either opened for reading, the FIFO would hold the prompt build up for good.
  orvane::testing::make_fifo(at("fifo.json"));
  // The link is followed when the kind of file is determined, so the expected reason names a
  // character device and not a link. Reading it would never reach an end.
  fs::create_symlink("/dev/zero", at("zero.json"));

  const std::pair<const char*, std::string> cases[] = {
      {"latin1.json", "the file is not valid UTF-8 text"},
      {"at_bound.json", "(loaded)"},
      {"over_bound.json", "file is larger than 1048576 bytes"},
      {"fifo.json", "not a regular file (a FIFO)"},
      {"zero.json", "not a regular file (a character device)"},
  };
  // "(loaded)" stands for success and is expected as it is; any other reason is placed after the
  // prefix and the path.
  for (const auto& [name, reason] : cases) {
    const std::string path = at(name).string();
    const std::string expected =
        reason == "(loaded)"
            ? reason
            : kPrefix + "failed to read prompt profile JSON " + path + ": " + reason;
    auto loaded = load_prompt_profiles(PromptSearch{.variable = path});
    EXPECT_EQ(loaded.ok() ? "(loaded)" : loaded.error().message(), expected) << name;
  }
}

// Calls the loader without a search of its own, so the process's environment and working directory
// decide which file is read.
std::string process_load() {
  auto loaded = load_prompt_profiles();
  return loaded.ok() ? "loaded " + loaded.value().default_profile_id : loaded.error().message();
}

TEST(PromptSearch, TheProcessReadsItsEnvironmentAndWorkingDirectoryAtEveryLoad) {
  TempDir dir;
  Json file = minimal_file();
  // Assigns from right to left, so the profile's id and the default that refers to it get the same
  // value.
  file["default_profile_id"] = file["profiles"][0]["id"] = "from-cwd";
  write_file(dir.path() / kDefaultPromptProfileFile, file.dump());
  file["default_profile_id"] = file["profiles"][0]["id"] = "from-variable";
  write_file(dir.path() / "named.json", file.dump());

  // The variable is unset explicitly: one inherited from the surrounding shell would be taken as
  // final, and the working directory would not be searched.
  EXPECT_EQ(in_child([&] {
              const ScopedEnv unset("ORVANE_CORTEX_PROMPT_PROFILE_PATH", std::nullopt);
              fs::current_path(dir.path());
              return process_load();
            }),
            "loaded from-cwd");
  // The relative name resolves against the working directory, so the directory has to change
  // before the load. The first result is taken before the variable is replaced. The second load
  // must then see the new value and fail, even though a valid default file lies in that directory.
  EXPECT_EQ(in_child([&] {
              fs::current_path(dir.path());
              const ScopedEnv named("ORVANE_CORTEX_PROMPT_PROFILE_PATH", "named.json");
              std::string first = process_load();
              const ScopedEnv gone("ORVANE_CORTEX_PROMPT_PROFILE_PATH", "gone.json");
              return first + " | " + process_load();
            }),
            "loaded from-variable | " + kPrefix +
                "ORVANE_CORTEX_PROMPT_PROFILE_PATH does not point to a JSON file: gone.json");
}

}  // namespace
}  // namespace orvane::cortex::service::image_analysis
