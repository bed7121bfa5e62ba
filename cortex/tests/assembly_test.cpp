/*
 * Checks how start-up builds the shared service objects and runs a serve callback with them. Most
 * tests call build_service_objects with a replaced engine preparation, so no model files are
 * needed, and then inspect the capabilities, provider map, vault or engine. The last two go
 * through run_service_assembly, which owns the runtime and the sweeper around the callback.
 * Preparation is lazy: the first is_available call on a configured engine triggers it, so the
 * order of the checks matters.
 */
#include "assembly.h"

#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "service/providers/profile/profile_provider.h"
#include "tests/support/counting_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex {
namespace {

using namespace std::chrono_literals;

// The services keep a view of the catalogue held here, so the hooks live as long as the test
// program instead of inside one test.
const StartupHooks kHooks = builtin_startup_hooks();

// Stands in for a model whose preparation fails.
base::Result<std::shared_ptr<service::embedding::SemanticEngine>> refuse_preparation(
    const config::SemanticEngineConfig&, const config::EncoderResidencyConfig&,
    service::embedding::ProfileCatalogue) {
  // This text comes back as the engine's unavailable_reason once a configured model is first used.
  return base::make_error("model files are missing");
}

config::ServiceConfig base_config() {
  config::ServiceConfig c;
  // An unusual size, so finding 1234 in the local capability or in the configuration handed to
  // serve shows that it was carried through.
  c.max_message_bytes = 1234;
  return c;
}

TEST(ServiceAssembly, WithoutAModelTheObjectsAreTheUnavailableEngineVaultRegistryAndMock) {
  auto objects = build_service_objects(base_config(), kHooks, refuse_preparation);
  ASSERT_TRUE(objects.has_value());
  EXPECT_FALSE(objects->engine->is_available());
  EXPECT_EQ(objects->engine->model_info().provider, "no model");

  // The local entry, two for each of the nine models of the built-in profiles, the mock's.
  ASSERT_EQ(objects->capabilities.size(), 20u);
  // The indexes follow the build order: local at 0, the profile entries at 1 to 18 and the mock
  // last at 19.
  EXPECT_EQ(objects->capabilities[0].provider_id(), "local");
  EXPECT_EQ(objects->capabilities[0].model_id(), "");
  EXPECT_EQ(objects->capabilities[0].max_payload_bytes(), 1234);
  EXPECT_EQ(objects->capabilities[1].provider_id(), "openrouter");
  EXPECT_EQ(objects->capabilities[19].provider_id(), "mock");
  EXPECT_EQ(objects->capabilities[19].model_id(), "orvane-mock");

  // The chat-compatible, Anthropic Messages, Ark and Codex built-ins are served beside the
  // mock; the other drivers are not part of the program yet.
  EXPECT_EQ(objects->providers->default_provider_id, "mock");
  std::vector<std::string> ids;
  for (const auto& [id, provider] : objects->providers->providers) {
    // The key and the id a provider reports must agree, or a provider looked up under one id would
    // answer as another.
    EXPECT_EQ(provider->provider_id(), id);
    ids.push_back(id);
  }
  // Sorted so that the comparison does not depend on the map's iteration order.
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"ccswitch_anthropic", "ccswitch_openai", "mock",
                                           "openai_codex_oauth", "opencode_go_anthropic",
                                           "opencode_go_openai", "openrouter", "volcengine_ark",
                                           "volcengine_ark_coding"}));
  // Nothing has been registered, so there is nothing to cancel and the answer is false.
  EXPECT_FALSE(objects->registry->cancel("anything"));
}

TEST(ServiceAssembly, ProfilesThatCannotBeLoadedEndStartUpWithTheCause) {
  orvane::testing::TempDir dir;
  // A regular file where a directory is expected makes the read fail with ENOTDIR whatever rights
  // the test runs with.
  orvane::testing::write_file(dir.path() / "not_a_directory", "x");
  auto config = base_config();
  config.provider_config_dir = (dir.path() / "not_a_directory").string();
  const auto objects = build_service_objects(config, kHooks, refuse_preparation);
  ASSERT_FALSE(objects.has_value());
  // The message stays general; the path and the system's text travel as the cause.
  EXPECT_EQ(objects.error().message(), "failed to load provider configs");
  EXPECT_EQ(objects.error().causes(),
            std::vector<std::string>{"provider config read failed (" + *config.provider_config_dir +
                                     "): Not a directory (os error 20)"});
}

// A driver that builds a provider answering nothing, for any profile.
class IdleProvider final : public service::providers::profile::ProfileProvider {
 public:
  using ProfileProvider::ProfileProvider;
  asio::awaitable<
      service::image_analysis::ProviderResult<service::image_analysis::ImageUnderstanding>>
  describe_image(service::image_analysis::DescribeImageParams) override {
    // Answers with an error instead of a result, since the test only looks at which provider sits
    // in the map and at its profile's limits.
    co_return service::image_analysis::ProviderError::transient();
  }
  asio::awaitable<service::image_analysis::ProviderResult<service::image_analysis::ImageRating>>
  score_image(service::image_analysis::ScoreImageParams) override {
    co_return service::image_analysis::ProviderError::transient();
  }
};

TEST(ServiceAssembly, AUserProfileNamedMockTakesTheMocksPlaceButNotItsCapability) {
  orvane::testing::TempDir dir;
  // The file reuses the id "mock", which is also the default provider id, so the default now leads
  // to this profile's provider.
  orvane::testing::write_file(dir.path() / "mock.json", R"({
    "schema_version": 1, "provider_id": "mock", "display_name": "Local", "driver": "openai_chat_compatible",
    "base_url": "http://127.0.0.1:9/v1", "endpoint": "/chat/completions",
    "auth": {"type": "none", "credential_slot": "local"}, "defaults": {"model": "local-vision"},
    "structured_output": {"mode": "tool"}, "response": {},
    "limits": {"timeout_ms": 60000, "max_image_bytes": 1000, "max_output_tokens": 100}})");
  auto config = base_config();
  config.provider_config_dir = dir.path().string();
  // Passing a single driver slot leaves out the built-in profiles that need other drivers: three
  // ids remain of the nine that the default drivers give in the first test.
  const std::vector<service::providers::DriverSlot> drivers = {
      {"openai_chat_compatible", "failed to build openai-chat-compatible provider: ",
       [](service::provider_config::ProviderConfig profile)
           -> base::Expected<service::image_analysis::ProviderHandle,
                             service::image_analysis::ProviderError> {
         return service::image_analysis::ProviderHandle(
             std::make_shared<IdleProvider>(std::move(profile)));
       }}};
  const auto objects = build_service_objects(config, kHooks, refuse_preparation, drivers);
  ASSERT_TRUE(objects.has_value()) << objects.error().message();

  const auto& map = *objects->providers;
  EXPECT_EQ(map.default_provider_id, "mock");
  std::vector<std::string> ids;
  for (const auto& [id, provider] : map.providers) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"ccswitch_openai", "mock", "opencode_go_openai"}));
  // The dynamic type shows that the built-in mock was replaced, and the 1000 comes from
  // max_image_bytes in the JSON above.
  EXPECT_TRUE(dynamic_cast<const IdleProvider*>(map.providers.at("mock").get()));
  EXPECT_EQ(map.providers.at("mock")->max_image_bytes(), 1000u);

  // The capability list still ends with the built-in mock's entry: the model is orvane-mock, not
  // local-vision, and the payload limit is 0, not 1000.
  const auto& last = objects->capabilities.back();
  EXPECT_EQ(last.provider_id(), "mock");
  EXPECT_EQ(last.model_id(), "orvane-mock");
  EXPECT_EQ(last.max_payload_bytes(), 0);
}

TEST(ServiceAssembly, TheVaultsDefaultLifetimeComesFromTheConfiguration) {
  // A lifetime of 0 means no expiry. The handle is registered without a lifetime of its own, so
  // the default applies: after the 60 ms sleep it still resolves under 0 but has expired under 40.
  // A slow machine only lengthens the sleep, which changes neither result.
  for (std::uint64_t ttl_ms : {0u, 40u}) {
    auto config = base_config();
    config.credential_ttl_ms = ttl_ms;
    auto objects = build_service_objects(config, kHooks, refuse_preparation);
    const auto handle = objects->vault->register_credential("p", "secret", std::nullopt);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(objects->vault->resolve(handle).ok(), ttl_ms == 0) << "credential_ttl_ms " << ttl_ms;
  }
}

TEST(ServiceAssembly, AConfiguredModelIsPreparedOnFirstUseOnly) {
  auto config = base_config();
  config.semantic.model_id = "mobileclip2-s2-en";
  // Declared before the objects because the preparation callback refers to it and may run as long
  // as the engine exists.
  int prepared = 0;
  auto objects = build_service_objects(
      config, kHooks,
      [&](const config::SemanticEngineConfig& semantic,
          const config::EncoderResidencyConfig& residency, service::embedding::ProfileCatalogue)
          -> base::Result<std::shared_ptr<service::embedding::SemanticEngine>> {
        ++prepared;
        EXPECT_EQ(semantic.model_id, "mobileclip2-s2-en");
        EXPECT_EQ(residency, config::residency_defaults());
        return std::shared_ptr<service::embedding::SemanticEngine>(
            std::make_shared<testing::CountingEngine>());
      });
  // The model's public name comes from the catalogue, so it can be listed before anything is
  // prepared.
  EXPECT_EQ(objects->capabilities[0].model_id(), "orvane-community/mobileclip2-onnx:s2");
  EXPECT_EQ(prepared, 0) << "start-up loaded the model";
  // This call triggers the preparation and moves the count from 0 to 1, so the check for 0 has to
  // come before it.
  EXPECT_TRUE(objects->engine->is_available());
  EXPECT_EQ(prepared, 1);
}

TEST(ServiceAssembly, AConfiguredModelThatFailsToPrepareServesAsUnavailable) {
  auto config = base_config();
  config.semantic.model_id = "mobileclip2-s2-en";
  auto objects = build_service_objects(config, kHooks, refuse_preparation);
  // The failure does not end start-up; it shows only here, at the first use, with the
  // preparation's error text as the reason.
  EXPECT_FALSE(objects->engine->is_available());
  EXPECT_EQ(objects->engine->unavailable_reason(), "model files are missing");
}

TEST(ServiceAssembly, ServeRunsOnTheCallingThreadWithTheSweeperRunning) {
  auto config = base_config();
  config.semantic.model_id = "mobileclip2-s2-en";
  // The test keeps its own reference so that the serve callback can read the unload count of the
  // same engine the assembly uses.
  auto engine = std::make_shared<testing::CountingEngine>();
  AssemblyOptions options;
  options.prepare_engine =
      [&](const auto&, const auto&,
          auto) -> base::Result<std::shared_ptr<service::embedding::SemanticEngine>> {
    return std::shared_ptr<service::embedding::SemanticEngine>(engine);
  };
  options.runtime.worker_threads = 2;
  // A short period lets several sweeps fit well within the five-second limit below.
  options.sweep_period = 20ms;
  const auto caller = std::this_thread::get_id();
  bool served = false;
  auto result = run_service_assembly(
      config, kHooks,
      [&](config::ServiceConfig handed, const ServiceObjects& objects,
          runtime::Runtime& rt) -> std::optional<base::StartupError> {
        served = true;
        EXPECT_EQ(std::this_thread::get_id(), caller);
        EXPECT_EQ(handed.max_message_bytes, 1234u);
        EXPECT_EQ(rt.worker_count(), 2u);
        EXPECT_TRUE(objects.engine
                        ->is_available());  // prepares; the sweeper reaches the engine from now on
        // Polls until a second unload, because one alone would not show that the sweeper repeats.
        // The deadline turns a missing sweeper into a failed check instead of a hang.
        const auto limit = std::chrono::steady_clock::now() + 5s;
        while (engine->unloads < 2 && std::chrono::steady_clock::now() < limit)
          std::this_thread::sleep_for(5ms);
        EXPECT_GE(engine->unloads, 2) << "the sweeper is not running";
        return std::nullopt;
      },
      options);
  // The checks inside the callback count only if it ran; without this flag an assembly that never
  // called serve would pass, as it too could return no error.
  EXPECT_TRUE(served);
  EXPECT_FALSE(result.has_value());
}

TEST(ServiceAssembly, AServeErrorComesBackAsItsOwnTextWithoutCauses) {
  auto result = run_service_assembly(
      base_config(), kHooks, [](auto&&...) -> std::optional<base::StartupError> {
        // A cause is supplied on purpose: the caller must get the message back with the cause
        // dropped.
        return base::StartupError("transport error", {"Address already in use (os error 98)"});
      });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->message(), "transport error");
  EXPECT_TRUE(result->causes().empty());
}

}  // namespace
}  // namespace orvane::cortex
