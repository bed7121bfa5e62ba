// Loading the built-ins and the user profile directory: order, replacement in place, which
// files are read, and the one log line of each skipped file or profile.

#include "service/provider_config/loader.h"

#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "tests/service/provider_config/profile_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace orvane::cortex::service::provider_config {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;
using orvane::testing::write_file;

// Expected order as well as content: several tests compare the whole list, and a profile's
// position here is also its expected value in index. Profiles with new ids follow these eight, so
// the first of them lands at position 8.
const std::vector<std::string> kBuiltinIds = {
    "openrouter",         "volcengine_ark",     "volcengine_ark_coding", "opencode_go_anthropic",
    "opencode_go_openai", "ccswitch_anthropic", "ccswitch_openai",       "openai_codex_oauth"};

std::vector<std::string> ids(const LoadedProviderConfigs& set) {
  std::vector<std::string> out;
  for (const auto& config : set) out.push_back(config.provider_id);
  return out;
}

// Everything but the id and the display name comes from the minimal profile, so a file written
// from this is valid and two of them differ only in what a test names. The display name tells
// which of two files with the same id was kept.
Json profile(const std::string& id, const std::string& display_name = "User") {
  return testing::changed_profile([&](Json& p) {
    p["provider_id"] = id;
    p["display_name"] = display_name;
  });
}

// GoogleTest builds a new fixture object for each test, so neither files nor captured log lines
// carry over from one test to the next.
class LoaderTest : public ::testing::Test {
 protected:
  // Has to return a value, which rules out ASSERT_TRUE here. A failed load is recorded as a
  // failure with its text, and the caller goes on with an empty set.
  LoadedProviderConfigs load_dir() {
    auto loaded = load_provider_configs(dir_.path());
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded ? std::move(*loaded) : LoadedProviderConfigs{};
  }
  std::string file(const std::string& name) const { return (dir_.path() / name).string(); }
  void write(const std::string& name, const Json& document) {
    write_file(dir_.path() / name, document.dump());
  }
  std::vector<std::string> lines() const { return capture_.messages_for(kLogTarget); }
  // Builds the full log line around the file's path, so a test states only the file name and the
  // reason.
  std::string skipped(const std::string& name, const std::string& reason) const {
    return "skipping user provider config " + file(name) + ": " + reason;
  }

  TempDir dir_;
  logging::LogCapture capture_;
};

TEST_F(LoaderTest, WithoutADirectoryTheEightBuiltInsLoadInTableOrderSilently) {
  const auto loaded = load_provider_configs(std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(ids(*loaded), kBuiltinIds);
  // The index must map each id to its place in configs: openrouter to 0, and so on up to
  // openai_codex_oauth at 7.
  for (std::size_t i = 0; i < kBuiltinIds.size(); ++i)
    EXPECT_EQ(loaded->index.at(kBuiltinIds[i]), i);
  EXPECT_TRUE(lines().empty());
}

TEST_F(LoaderTest, AMissingDirectoryGivesTheBuiltInsAndOneInfoLine) {
  const auto missing = dir_.path() / "absent";
  const auto loaded = load_provider_configs(missing);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(ids(*loaded), kBuiltinIds);
  // Whole events are read here rather than only their messages, because the level matters: a
  // missing directory is information, while skipped files are logged as warnings.
  const auto events = capture_.events_for(kLogTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, spdlog::level::info);
  EXPECT_EQ(events[0].message,
            "provider config dir " + missing.string() + " does not exist; using built-ins only");
}

TEST_F(LoaderTest, ADirectoryThatCannotBeListedEndsLoading) {
  // The path exists but is a plain file, so this is not the missing-directory case above. Loading
  // returns an error instead of falling back to the built-ins.
  write_file(dir_.path() / "plain_file", "x");
  const auto loaded = load_provider_configs(dir_.path() / "plain_file");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ProviderConfigError::Kind::Io);
  EXPECT_EQ(loaded.error().display(), "provider config read failed (" + file("plain_file") +
                                          "): Not a directory (os error 20)");
}

TEST_F(LoaderTest, ADirectoryWithoutReadPermissionEndsLoading) {
  // The superuser can list a directory whatever its mode, so the expected failure would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  const auto locked = dir_.path() / "locked";
  fs::create_directory(locked);
  ::chmod(locked.c_str(), 0);
  // Must run between the two chmod calls. Access is restored before the assertions, because a
  // failing ASSERT leaves the test at once and would otherwise leave a directory that cannot be
  // listed for the clean-up.
  const auto loaded = load_provider_configs(locked);
  ::chmod(locked.c_str(), 0700);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "provider config read failed (" + locked.string() +
                                          "): Permission denied (os error 13)");
}

TEST_F(LoaderTest, AUserProfileReplacesTheBuiltInInPlaceAndOthersAreAppended) {
  write("openrouter.json", profile("openrouter", "Mine"));
  write("zeta.json", profile("zeta"));
  write("blank.json", profile(" openrouter"));  // a leading blank makes another id
  const auto loaded = load_dir();
  // The files are read as blank.json, openrouter.json, zeta.json. The first appends its id at 8,
  // the second overwrites position 0 without moving anything, and the third appends at 9.
  auto expected = kBuiltinIds;
  expected.push_back(" openrouter");
  expected.push_back("zeta");
  EXPECT_EQ(ids(loaded), expected);
  EXPECT_EQ(loaded.configs[0].display_name, "Mine");
  EXPECT_EQ(loaded.index.at("zeta"), 9u);
  // Replacing a built-in is normal use and logs nothing, unlike an id that two user files share.
  EXPECT_TRUE(lines().empty());
}

TEST_F(LoaderTest, TheFirstFileInByteOrderWinsAnId) {
  // Written out of order on purpose: the result must follow the names, not the order of creation.
  // Reading goes A.json, a.json, b.json, c.json, so upper is appended at 8 and dup at 9, and the
  // two later files are refused as duplicates.
  write("b.json", profile("dup", "from b"));
  write("a.json", profile("dup", "from a"));
  write("A.json", profile("upper", "from A"));
  write("c.json", profile("upper", "from c"));
  const auto loaded = load_dir();
  EXPECT_EQ(loaded.configs[loaded.index.at("dup")].display_name, "from a");
  EXPECT_EQ(loaded.configs[loaded.index.at("upper")].display_name, "from A");
  EXPECT_EQ(ids(loaded).back(), "dup");  // A.json is read before a.json
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          skipped("b.json", "duplicate provider_id dup already loaded from another user config"),
          skipped("c.json",
                  "duplicate provider_id upper already loaded from another user config")}));
}

// Needs a file system that tells a.json from A.json; on one that does not, both writes would go to
// the same file. Byte order puts A (0x41) before a (0x61).
TEST_F(LoaderTest, UpperAndLowerCaseNamesSortUpperFirst) {
  write("a.json", profile("same", "lower"));
  write("A.json", profile("same", "upper"));
  const auto loaded = load_dir();
  EXPECT_EQ(loaded.configs[loaded.index.at("same")].display_name, "upper");
  EXPECT_EQ(lines(),
            (std::vector<std::string>{skipped(
                "a.json", "duplicate provider_id same already loaded from another user config")}));
}

TEST_F(LoaderTest, AnArrayFileLoadsEachGoodProfileAndLogsEachBadOne) {
  auto second = profile("two");
  second.erase("driver");
  // The entries are taken one by one. The second lacks driver and is dropped alone, the third
  // still loads, and the last repeats an id from this same file, which is logged with the same
  // words as a clash between files.
  write("many.json", Json::array({profile("one"), second, profile("three"), profile("one")}));
  write("empty.json", Json::array());
  const auto loaded = load_dir();
  // Eight built-ins plus one and three. The empty array adds no profile and, as the log check
  // below shows, no line either.
  EXPECT_EQ(loaded.configs.size(), 10u);
  EXPECT_TRUE(loaded.index.contains("one") && loaded.index.contains("three"));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                skipped("many.json", "missing field `driver`"),
                skipped("many.json",
                        "duplicate provider_id one already loaded from another user config")}));
}

TEST_F(LoaderTest, OnlyFilesEndingInLowerCaseJsonAreRead) {
  // Each file holds a valid profile whose id is its own file name, so reading any of them by
  // mistake would show up in the id list. The bare name .json does not count as a match.
  for (const char* name : {"x.JSON", "x.json.bak", ".json", "notes.txt", "json"})
    write(name, profile(name));
  // The name passes the filter, so this directory is tried and logged as skipped. The file under
  // nested is neither loaded nor logged, because subdirectories are not searched.
  fs::create_directory(dir_.path() / "sub.json");
  write_file(dir_.path() / "nested" / "deep.json", profile("deep").dump());
  const auto loaded = load_dir();
  EXPECT_EQ(ids(loaded), kBuiltinIds);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{skipped("sub.json", "Is a directory (os error 21)")}));
}

// The digits at the start of the names fix the reading order, so logged[0] belongs to file 1 and
// logged[5] to file 6. Only file 7 adds a profile.
TEST_F(LoaderTest, EachKindOfBadFileIsSkippedWithItsReason) {
  write_file(dir_.path() / "1_bom.json", "\xEF\xBB\xBF" + profile("bom").dump());
  // In UTF-8 the byte E9 opens a sequence of three bytes, but a quote follows it, so the text is
  // refused as not UTF-8 before any JSON error is reported.
  write_file(dir_.path() / "2_latin1.json", "{\"provider_id\": \"caf\xE9\"}");
  // The value is missing where the closing brace stands, at column 7, which is the column the log
  // line must give.
  write_file(dir_.path() / "3_syntax.json", "{\"a\": }");
  // A string that looks like a secret refuses the whole file: the profile fine comes first and is
  // valid, yet it is not loaded, and the file gets a single line. A missing field, by contrast,
  // costs only its own entry.
  write("4_leak.json", Json::array({profile("fine"), testing::changed_profile([](Json& p) {
                                      p["provider_id"] = "leaky";
                                      p["attribution_headers"] = {{"X-Key", "Bearer abcdef"}};
                                    })}));
  write("5_invalid.json", testing::changed_profile([](Json& p) {
          p["provider_id"] = "invalid";
          // A private network address is not loopback, so plain http is refused here.
          p["base_url"] = "http://192.168.1.5/v1";
        }));
  write("6_not_profile.json", Json("just text"));
  write("7_good.json", profile("good"));
  const auto loaded = load_dir();
  auto expected = kBuiltinIds;
  expected.push_back("good");
  EXPECT_EQ(ids(loaded), expected);
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_EQ(logged[0],
            skipped("1_bom.json",
                    "parse error: parse error at line 1, column 1: a byte-order mark is not "
                    "white space"));
  EXPECT_EQ(logged[1], skipped("2_latin1.json", "stream did not contain valid UTF-8"));
  // Finding the expected text at position 0 makes this a prefix check. The position of the error
  // is fixed, while the parser's wording after it is left open.
  EXPECT_EQ(logged[2].rfind(
                skipped("3_syntax.json", "parse error: parse error at line 1, column 7: "), 0),
            0u)
      << logged[2];
  EXPECT_EQ(logged[3], skipped("4_leak.json",
                               "provider config " + file("4_leak.json") +
                                   ": config contains a string value that looks like a leaked API "
                                   "key or bearer token"));
  EXPECT_EQ(logged[4], skipped("5_invalid.json",
                               "provider config " + file("5_invalid.json") +
                                   ": base_url http://192.168.1.5/v1 must be https:// (http:// "
                                   "only allowed for loopback)"));
  EXPECT_EQ(logged[5], skipped("6_not_profile.json",
                               "invalid type: string \"just text\", expected struct "
                               "ProviderConfig"));
  for (const auto& event : capture_.events_for(kLogTarget))
    EXPECT_EQ(event.level, spdlog::level::warn);
}

// A profile written out with trailing white space to exactly `size` bytes.
std::string padded(const Json& document, std::uint64_t size) {
  // The size must be at least the length of the dumped document, since resize would otherwise cut
  // the JSON short. Blanks after a JSON value are legal, so the padding changes nothing but the
  // size.
  std::string text = document.dump();
  text.resize(size, ' ');
  return text;
}

TEST_F(LoaderTest, EntriesThatAreNotRegularFilesOrTooLargeAreSkippedUnread) {
  // Were any of these opened for reading, the FIFO would hold loading up for good.
  orvane::testing::make_fifo(dir_.path() / "a.json");
  // The link is followed, so the reason names the character device behind it. A read of /dev/zero
  // never reaches an end.
  fs::create_symlink("/dev/zero", dir_.path() / "b.json");
  orvane::testing::make_socket_file(dir_.path() / "c.json");
  // A link to nothing has no file type to report, so the system's own error becomes the reason.
  fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "d.json");
  // The bound is inclusive: 1048576 bytes load, and one byte more in f.json is refused.
  write_file(dir_.path() / "e.json", padded(profile("at_bound"), kMaxProfileFileBytes));
  write_file(dir_.path() / "f.json", padded(profile("over_bound"), kMaxProfileFileBytes + 1));
  write("g.json", profile("good"));
  const auto loaded = load_dir();
  auto expected = kBuiltinIds;
  expected.push_back("at_bound");
  expected.push_back("good");
  EXPECT_EQ(ids(loaded), expected);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         skipped("a.json", "not a regular file (a FIFO)"),
                         skipped("b.json", "not a regular file (a character device)"),
                         skipped("c.json", "not a regular file (a socket)"),
                         skipped("d.json", "No such file or directory (os error 2)"),
                         skipped("f.json", "file is larger than 1048576 bytes"),
                     }));
}

TEST(LoadProfileText, JsonAndTypedReadErrorsAreParseErrorsAndChecksKeepTheirOwn) {
  const std::string origin = "builtin:openrouter";
  // The kind also decides the form of the text: a parse error puts the origin in brackets, a
  // failed check puts it after the words provider config. The object with secret lacks the
  // required fields too, yet is reported as Invalid, so that check comes before the typed reading.
  // An array is not a list of profiles here, so an empty one fails for its length.
  const struct {
    std::string text;
    ProviderConfigError::Kind kind;
    std::string display;
  } cases[] = {
      {"{", ProviderConfigError::Kind::Parse,
       "provider config parse failed (builtin:openrouter): parse error at line 1"},
      {"[]", ProviderConfigError::Kind::Parse,
       "provider config parse failed (builtin:openrouter): invalid length 0, expected struct "
       "ProviderConfig with 15 "
       "elements"},
      {R"({"secret": 1})", ProviderConfigError::Kind::Invalid,
       "provider config builtin:openrouter: field secret looks like embedded secret material; use "
       "auth.credential_slot instead"},
      {testing::changed_profile([](Json& p) { p["schema_version"] = 3; }).dump(),
       ProviderConfigError::Kind::Invalid,
       "provider config builtin:openrouter: schema_version 3 does not match known version 1"},
  };
  for (const auto& c : cases) {
    const auto loaded = load_profile_text(c.text, origin);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().kind(), c.kind);
    // Only the start is compared, as long as the expected text, so the first case need not fix the
    // column or the parser's wording.
    EXPECT_EQ(loaded.error().display().substr(0, c.display.size()), c.display);
  }
}

TEST(UpsertProviderConfig, ReplacesInPlaceOrAppends) {
  LoadedProviderConfigs set;
  ProviderConfig a;
  a.provider_id = "a";
  ProviderConfig b;
  b.provider_id = "b";
  // Nothing comes back when the id is new, and the profile is appended: a at 0, b at 1.
  EXPECT_FALSE(upsert_provider_config(set, a));
  EXPECT_FALSE(upsert_provider_config(set, b));
  ProviderConfig a2 = a;
  a2.display_name = "second";
  const auto replaced = upsert_provider_config(set, a2);
  ASSERT_TRUE(replaced);
  // The value returned is the profile that was displaced, whose display name was never set, and
  // not the new one.
  EXPECT_EQ(replaced->display_name, "");
  EXPECT_EQ(ids(set), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(set.configs[0].display_name, "second");
  // The replacement must leave the positions of the other profiles as they were.
  EXPECT_EQ(set.index.at("b"), 1u);
}

}  // namespace
}  // namespace orvane::cortex::service::provider_config
