// The gate every driver passes before its first request: the model that serves (catalogue,
// then the discovered list where the driver keeps one) and the structured-output refusal.

#include "service/providers/task/model_choice.h"

#include <gtest/gtest.h>

#include <string>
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
    DiscoveredModels discovered("discovered_models");
    discovered.lock()->push_back(entry("found-1", true));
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

}  // namespace
}  // namespace orvane::cortex::service::providers::task
