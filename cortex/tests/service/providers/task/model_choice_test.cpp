// The gate every driver passes before its first request: the model that serves (catalogue,
// then the discovered list where the driver keeps one) and the structured-output refusal; and
// how listings join the discovered list, within its bounds.

#include "service/providers/task/model_choice.h"
#include "tests/service/providers/provider_test_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::service::providers::task {
namespace {

using provider_config::ModelConfig;
using provider_config::ProviderConfig;

ModelConfig entry(std::string slug, bool structured) {
  ModelConfig model;
  model.slug = std::move(slug);
  model.supports_vision = true;
  model.supports_structured_output = structured;
  return model;
}

// A catalogue of the default "vision-1" and "text-only" (without structured output).
ProviderConfig profile(std::string mode) {
  ProviderConfig config;
  config.provider_id = "gate";
  config.defaults.model = "vision-1";
  config.structured_output.mode = std::move(mode);
  config.models.push_back(entry("vision-1", true));
  config.models.push_back(entry("text-only", false));
  return config;
}

constexpr std::string_view kNoStructuredOutput =
    "provider config does not request structured output; failing closed";
constexpr std::string_view kModelWithout =
    "selected model does not support structured output; failing closed";

TEST(GatedModel, ChoosesTheModelOrRefusesWithTheExactError) {
  struct Case {
    const char* name;
    std::string mode;
    std::string model_id;
    bool with_list;    // the driver keeps discovered models
    std::string slug;  // empty when refused
    image_analysis::ProviderError::Kind kind = image_analysis::ProviderError::Kind::UnknownModel;
    std::string_view text = "";  // the message; UnknownModel has none
  };
  const std::vector<Case> cases = {
      {"blank id is the default", "tool", "", false, "vision-1"},
      {"white space is blank", "tool", "  ", true, "vision-1"},
      {"catalogue slug", "tool", "vision-1", false, "vision-1"},
      {"discovered slug with a list", "tool", "found-1", true, "found-1"},
      {"discovered slug without a list", "tool", "found-1", false, "",
       image_analysis::ProviderError::Kind::UnknownModel},
      {"unlisted slug", "tool", "missing", true, "",
       image_analysis::ProviderError::Kind::UnknownModel},
      {"slug differs in case", "tool", "Vision-1", true, "",
       image_analysis::ProviderError::Kind::UnknownModel},
      {"model without structured output", "tool", "text-only", true, "",
       image_analysis::ProviderError::Kind::Upstream, kModelWithout},
      {"mode none", "none", "", true, "", image_analysis::ProviderError::Kind::Upstream,
       kNoStructuredOutput},
      {"mode none beats a good model", "none", "vision-1", false, "",
       image_analysis::ProviderError::Kind::Upstream, kNoStructuredOutput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProviderConfig config = profile(c.mode);
    DiscoveredModels discovered;
    discovered.merge(config, test_support::listing({"found-1"}));
    auto model = gated_model(config, c.with_list ? &discovered : nullptr, c.model_id);
    if (c.slug.empty()) {
      ASSERT_FALSE(model.ok());
      EXPECT_EQ(model.error().kind(), c.kind);
      EXPECT_EQ(model.error().message(), c.text);
    } else {
      ASSERT_TRUE(model.ok()) << model.error().text();
      EXPECT_EQ(model.value().slug, c.slug);
    }
  }
}

// Listings only add: the first mention of an id the catalogue lacks, as a vision model with
// structured output and the profile's image limit; repeats, catalogue slugs and known ids
// change nothing.
TEST(DiscoveredModels, ListingsAppendEachNewIdOnce) {
  ProviderConfig config = profile("tool");
  config.limits.max_image_bytes = 777;
  DiscoveredModels discovered;
  discovered.merge(config, test_support::listing({"vision-1", "a", "b", "a"}));
  discovered.merge(config, test_support::listing({"c", "b", "text-only"}));
  EXPECT_EQ(discovered.size(), 3u);
  for (const char* slug : {"a", "b", "c"}) {
    const auto found = discovered.find(slug);
    ASSERT_TRUE(found) << slug;
    EXPECT_EQ(found->display_name, std::string("Listed ") + slug);
    EXPECT_TRUE(found->supports_vision && found->supports_structured_output);
    EXPECT_FALSE(found->live_confirmed);
    EXPECT_EQ(found->max_image_bytes, 777u);
  }
  EXPECT_FALSE(discovered.find("vision-1"));
  EXPECT_FALSE(discovered.find("A"));
}

// However long or many the ids a provider lists, the list keeps at most its bound of entries,
// the first ones it heard of, and none longer than an entry may be.
TEST(DiscoveredModels, HoldsAtMostItsBoundOfEntries) {
  const ProviderConfig config = profile("tool");
  DiscoveredModels discovered;
  // The listing names each model "Listed <id>": the longest id that fits, and one byte more.
  const std::string longest((kMaxDiscoveredEntryBytes - std::string("Listed ").size()) / 2, 'x');
  discovered.merge(config, test_support::listing({longest, longest + "x"}));
  EXPECT_TRUE(discovered.find(longest));
  EXPECT_FALSE(discovered.find(longest + "x"));

  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMaxDiscoveredModels + 500; ++i) ids.push_back(std::to_string(i));
  const auto first = test_support::listing(ids);
  discovered.merge(config, first);
  for (auto& id : ids) id = "again-" + id;
  discovered.merge(config, test_support::listing(ids));
  EXPECT_EQ(discovered.size(), kMaxDiscoveredModels);
  EXPECT_TRUE(discovered.find(longest));
  EXPECT_TRUE(discovered.find(std::to_string(kMaxDiscoveredModels - 2)));
  EXPECT_FALSE(discovered.find(std::to_string(kMaxDiscoveredModels - 1)));
  EXPECT_FALSE(discovered.find("again-0"));
}

// Listings that merge at once each land whole: every id any of them named is found once.
TEST(DiscoveredModels, OverlappingListingsAllLand) {
  const ProviderConfig config = profile("tool");
  DiscoveredModels discovered;
  constexpr int kListings = 4;
  constexpr int kIds = 400;
  std::vector<std::thread> listers;
  for (int l = 0; l < kListings; ++l) {
    listers.emplace_back([&, l] {
      std::vector<std::string> ids;
      for (int i = 0; i < kIds; ++i) ids.push_back(std::to_string(l * kIds / 2 + i));
      const auto listed = test_support::listing(ids);
      for (int round = 0; round < 20; ++round) discovered.merge(config, listed);
    });
  }
  for (auto& lister : listers) lister.join();
  const int distinct = (kListings - 1) * kIds / 2 + kIds;
  EXPECT_EQ(discovered.size(), static_cast<std::size_t>(distinct));
  for (int i = 0; i < distinct; ++i) EXPECT_TRUE(discovered.find(std::to_string(i))) << i;
}

}  // namespace
}  // namespace orvane::cortex::service::providers::task
