#include "assembly.h"

#include "tests/support/counting_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orvane::cortex::assembly {
namespace {

using namespace std::chrono_literals;

// Stands in for a model whose preparation fails.
service::Result<std::shared_ptr<service::SemanticEngine>> refuse_preparation(const config::SemanticEngineConfig&,
                                                                             const config::EncoderResidencyConfig&) {
  return service::make_error("model files are missing");
}

config::ServiceConfig base_config() {
  config::ServiceConfig c;
  c.max_message_bytes = 1234;
  return c;
}

TEST(ServiceAssembly, WithoutAModelTheObjectsAreTheUnavailableEngineVaultRegistryAndMock) {
  auto objects = build_service_objects(base_config(), refuse_preparation);
  ASSERT_TRUE(objects.has_value());
  EXPECT_FALSE(objects->engine->is_available());
  EXPECT_EQ(objects->engine->model_info().provider, "no model");

  ASSERT_EQ(objects->capabilities.size(), 2u);
  EXPECT_EQ(objects->capabilities[0].provider_id(), "local");
  EXPECT_EQ(objects->capabilities[0].model_id(), "");
  EXPECT_EQ(objects->capabilities[0].max_payload_bytes(), 1234);
  EXPECT_EQ(objects->capabilities[1].provider_id(), "mock");
  EXPECT_EQ(objects->capabilities[1].model_id(), "orvane-mock");

  EXPECT_EQ(objects->providers->default_provider_id, "mock");
  ASSERT_EQ(objects->providers->providers.size(), 1u);
  EXPECT_EQ(objects->providers->providers.at("mock")->provider_id(), "mock");
  EXPECT_FALSE(objects->registry->cancel("anything"));
}

TEST(ServiceAssembly, TheVaultsDefaultLifetimeComesFromTheConfiguration) {
  for (std::uint64_t ttl_ms : {0u, 40u}) {
    auto config = base_config();
    config.credential_ttl_ms = ttl_ms;
    auto objects = build_service_objects(config, refuse_preparation);
    const auto handle = objects->vault->register_credential("p", "secret", std::nullopt);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(objects->vault->resolve(handle).ok(), ttl_ms == 0) << "credential_ttl_ms " << ttl_ms;
  }
}

TEST(ServiceAssembly, AConfiguredModelIsPreparedOnFirstUseOnly) {
  auto config = base_config();
  config.semantic.model_id = "mobileclip2-s2-en";
  int prepared = 0;
  auto objects = build_service_objects(
      config, [&](const config::SemanticEngineConfig& semantic, const config::EncoderResidencyConfig& residency)
                  -> service::Result<std::shared_ptr<service::SemanticEngine>> {
        ++prepared;
        EXPECT_EQ(semantic.model_id, "mobileclip2-s2-en");
        EXPECT_EQ(residency, config::residency_defaults());
        return std::shared_ptr<service::SemanticEngine>(std::make_shared<testing::CountingEngine>());
      });
  EXPECT_EQ(objects->capabilities[0].model_id(), "orvane-community/mobileclip2-onnx:s2");
  EXPECT_EQ(prepared, 0) << "start-up loaded the model";
  EXPECT_TRUE(objects->engine->is_available());
  EXPECT_EQ(prepared, 1);
}

TEST(ServiceAssembly, AConfiguredModelThatFailsToPrepareServesAsUnavailable) {
  auto config = base_config();
  config.semantic.model_id = "mobileclip2-s2-en";
  auto objects = build_service_objects(config, refuse_preparation);
  EXPECT_FALSE(objects->engine->is_available());
  EXPECT_EQ(objects->engine->unavailable_reason(), "model files are missing");
}

TEST(ServiceAssembly, ServeRunsOnTheCallingThreadWithTheSweeperRunning) {
  auto config = base_config();
  config.semantic.model_id = "mobileclip2-s2-en";
  auto engine = std::make_shared<testing::CountingEngine>();
  AssemblyOptions options;
  options.prepare_engine = [&](const auto&, const auto&) -> service::Result<std::shared_ptr<service::SemanticEngine>> {
    return std::shared_ptr<service::SemanticEngine>(engine);
  };
  options.runtime.worker_threads = 2;
  options.sweep_period = 20ms;
  const auto caller = std::this_thread::get_id();
  bool served = false;
  auto result = run_service_assembly(
      config,
      [&](config::ServiceConfig handed, const ServiceObjects& objects, runtime::Runtime& rt) -> std::optional<StartupError> {
        served = true;
        EXPECT_EQ(std::this_thread::get_id(), caller);
        EXPECT_EQ(handed.max_message_bytes, 1234u);
        EXPECT_EQ(rt.worker_count(), 2u);
        EXPECT_TRUE(objects.engine->is_available());  // prepares; the sweeper reaches the engine from now on
        const auto limit = std::chrono::steady_clock::now() + 5s;
        while (engine->unloads < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
        EXPECT_GE(engine->unloads, 2) << "the sweeper is not running";
        return std::nullopt;
      },
      options);
  EXPECT_TRUE(served);
  EXPECT_FALSE(result.has_value());
}

TEST(ServiceAssembly, AServeErrorComesBackAsItsOwnTextWithoutCauses) {
  auto result = run_service_assembly(base_config(), [](auto&&...) -> std::optional<StartupError> {
    return StartupError("transport error", {"Address already in use (os error 98)"});
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->message(), "transport error");
  EXPECT_TRUE(result->causes().empty());
}

}  // namespace
}  // namespace orvane::cortex::assembly
