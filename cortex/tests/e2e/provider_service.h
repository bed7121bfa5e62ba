#pragma once

// The real program serving one user provider profile: the profile written to a user profile
// directory, the program started with it, and a credential registered for the provider.

#include "ai_runtime.grpc.pb.h"
#include "common.grpc.pb.h"
#include "image_analysis.grpc.pb.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "tests/support/service_process.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace orvane::cortex::testing {

inline std::unique_ptr<grpc::ClientContext> context_for(std::chrono::seconds timeout) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + timeout);
  return context;
}

class ProviderService {
 public:
  // `env` on top of the program's usual environment (SPDLOG_LEVEL, for one).
  explicit ProviderService(const nlohmann::json& profile,
                           std::map<std::string, std::optional<std::string>> env = {},
                           const std::filesystem::path& binary = ORVANE_CORTEX_BINARY)
      : provider_id_(profile.at("provider_id").get<std::string>()),
        service_(written(profile, std::move(env), binary)),
        runtime(orvane::ai::AiRuntimeService::NewStub(service_.channel())),
        analysis(orvane::ai::ImageAnalysisService::NewStub(service_.channel())) {}

  // The handle of `secret` registered for the profile's provider; empty when refused.
  std::string register_credential(const std::string& secret) {
    orvane::ai::RegisterCredentialRequest registration;
    registration.set_provider_id(provider_id_);
    registration.set_secret(secret);
    orvane::ai::RegisterCredentialResponse registered;
    auto context = context_for(std::chrono::seconds(10));
    if (!runtime->RegisterCredential(context.get(), registration, &registered).ok()) return {};
    return registered.credential_handle();
  }

  ServiceProcess& process() { return service_; }

  // Neither the program's standard output nor its errors hold `secret`.
  void expect_never_shown(const std::string& secret) const {
    EXPECT_EQ(service_.output().find(secret), std::string::npos);
    EXPECT_EQ(service_.errors().find(secret), std::string::npos);
  }

  std::string output() const { return service_.output(); }

  // What the program's daily log files in the log folder beside it hold so far; the file is
  // written by a thread of its own, so a line may come a moment after the call it reports.
  std::string log_files() const {
    std::string text;
    const auto folder = service_.scratch() / "log";
    if (!std::filesystem::is_directory(folder)) return text;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      text.append(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }

 private:
  // Writes the profile into the directory the program is started with.
  ServiceOptions written(const nlohmann::json& profile,
                         std::map<std::string, std::optional<std::string>> env,
                         const std::filesystem::path& binary) {
    std::ofstream(profiles_.path() / (provider_id_ + ".json"), std::ios::binary) << profile.dump(2);
    return {.binary = binary,
            .args = {"--provider-config-dir", profiles_.path().string()},
            .env = std::move(env)};
  }

  std::string provider_id_;
  orvane::testing::TempDir profiles_;
  ServiceProcess service_;

 public:
  std::unique_ptr<orvane::ai::AiRuntimeService::Stub> runtime;
  std::unique_ptr<orvane::ai::ImageAnalysisService::Stub> analysis;
};

// The longest Ping answer, in milliseconds, of pings sent one after another until `done`.
inline double slowest_ping(ProviderService& service, std::shared_future<void> done) {
  auto health = ::common::HealthService::NewStub(service.process().channel());
  double slowest = 0;
  for (int i = 0; i < 100'000; ++i) {
    if (done.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
    ::common::PingRequest request;
    ::common::PingResponse response;
    auto context = context_for(std::chrono::seconds(60));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(health->Ping(context.get(), request, &response).ok());
    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(
                                    std::chrono::steady_clock::now() - started)
                                    .count());
  }
  return slowest;
}

}  // namespace orvane::cortex::testing
