// A built-in registrar whose manifest name is already taken fails, and tries again on the next
// call instead of counting as done. Runs in a process of its own.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "orvane/opencl/opencl_program_registry.h"
#include "orvane/opencl/shader_forge.h"
#include "orvane/testing/error_of.h"

namespace orvane {
namespace {

using orvane::testing::ErrorOf;

TEST(OpenClProgramRegistrars, AFailedRegistrationIsRetried) {
  OpenClBackendProgramRegistry::Instance().RegisterManifest(
      {"scope_analyzer", {{"editor_scope", {"/editor/scope.cl"}, "", false}}});
  const std::string clash =
      "OpenClBackendProgramRegistry: duplicate manifest registration: scope_analyzer";
  EXPECT_EQ(ErrorOf(RegisterOpenClScopePrograms), clash);
  EXPECT_EQ(ErrorOf(RegisterOpenClScopePrograms), clash);

  // The backend registrar stops at the scope manifest and tries again on every call; the two
  // manifests registered before it stay registered and are not registered twice.
  EXPECT_EQ(ErrorOf(RegisterOpenClBackendPrograms), clash);
  EXPECT_EQ(ErrorOf(RegisterOpenClBackendPrograms), clash);
  EXPECT_EQ(OpenClBackendProgramRegistry::Instance().RegisteredManifestNames(),
            (std::vector<std::string>{"opencl_geometry", "raw_processor", "scope_analyzer"}));
  EXPECT_TRUE(ShaderForge::Instance().RegisteredProgramNames().empty());
}

}  // namespace
}  // namespace orvane
