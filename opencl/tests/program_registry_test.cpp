// The manifest registry and the built-in manifests, in one process and in order. No program is
// built here, so no OpenCL device is needed.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/opencl/opencl_program_registry.h"
#include "orvane/opencl/opencl_source_paths.h"
#include "orvane/opencl/shader_forge.h"
#include "orvane/testing/error_of.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

using orvane::testing::ErrorOf;

// One fixed source path serves every name, because these tests compare names and path counts and
// open no kernel file of their own. The build options stay empty.
OpenClProgramDescriptor Program(std::string name) {
  return OpenClProgramDescriptor{std::move(name), {"/editor/kernels/a.cl"}, "", false};
}

// Kept in sorted order, because it is compared as a whole with the names the store returns. A new
// built-in program goes in at its sorted place, and the counts of 18 and 19 below rise with it.
const std::vector<std::string> kBuiltInPrograms = {
    "edit_geometry_lens_calib", "opencl_dag_ai_mask_coverage", "opencl_dag_display_to_ap1",
    "opencl_dag_drt",           "opencl_dag_geometry_camera",  "opencl_dag_local_tone",
    "opencl_dag_mask",          "opencl_dag_primary_grade",    "opencl_geometry_utils",
    "raw_neuralcfa_conv_bayer", "raw_neuralcfa_conv_xtrans",   "raw_neuralcfa_structural",
    "raw_processor_core",       "raw_processor_cvt_ref_space", "raw_processor_debayer_rcd",
    "raw_processor_highlight",  "raw_processor_xtrans",        "scope_analyzer"};

// Has to run first in the process: the registry and the store are singletons, and the checks
// expect one manifest and an empty store. The second registrar call must do nothing, since
// registering the same manifest name again would throw.
TEST(OpenClProgramRegistry, AGroupRegistrarAddsItsManifestWithoutHandingItOver) {
  auto& registry = OpenClBackendProgramRegistry::Instance();
  RegisterOpenClGeometryPrograms();
  RegisterOpenClGeometryPrograms();
  EXPECT_EQ(registry.RegisteredManifestNames(), std::vector<std::string>{"opencl_geometry"});
  EXPECT_TRUE(ShaderForge::Instance().RegisteredProgramNames().empty());

  // Handing over is a separate step: only now do the manifest's two programs reach the store.
  registry.RegisterProgramsForManifest("opencl_geometry");
  EXPECT_EQ(ShaderForge::Instance().RegisteredProgramNames(),
            (std::vector<std::string>{"edit_geometry_lens_calib", "opencl_geometry_utils"}));
  // The store itself refuses a name it already holds, so a repeat can only pass if the registry
  // remembers what it has handed over.
  EXPECT_NO_THROW(registry.RegisterProgramsForManifest("opencl_geometry"));
  EXPECT_EQ(ErrorOf([&] { registry.RegisterProgramsForManifest("nope"); }),
            "OpenClBackendProgramRegistry: manifest is not registered: nope");
}

TEST(OpenClProgramRegistry, ManifestsAreValidated) {
  auto& registry = OpenClBackendProgramRegistry::Instance();
  EXPECT_EQ(ErrorOf([&] {
              registry.RegisterManifest({"", {Program("x")}});
            }),
            "OpenClBackendProgramRegistry: manifest name must not be empty.");
  EXPECT_EQ(ErrorOf([&] {
              registry.RegisterManifest({"empty", {}});
            }),
            "OpenClBackendProgramRegistry: manifest must contain programs: empty");
  // The name clashes with the manifest left by the previous test; the program x is new, so the
  // manifest name alone decides. That none of the three rejected manifests is kept shows in the
  // next test, which expects exactly five names.
  EXPECT_EQ(ErrorOf([&] {
              registry.RegisterManifest({"opencl_geometry", {Program("x")}});
            }),
            "OpenClBackendProgramRegistry: duplicate manifest registration: opencl_geometry");
}

// Starts with opencl_geometry already registered and handed over, so the call has to skip that
// manifest and still complete the other four.
TEST(OpenClProgramRegistry, BackendRegistrationHandsOverTheEighteenBuiltInPrograms) {
  RegisterOpenClBackendPrograms();
  auto& store = ShaderForge::Instance();
  EXPECT_EQ(store.RegisteredProgramNames(), kBuiltInPrograms);
  EXPECT_EQ(OpenClBackendProgramRegistry::Instance().RegisteredManifestNames(),
            (std::vector<std::string>{"gpu_dag", "opencl_geometry", "raw_neuralcfa",
                                      "raw_processor", "scope_analyzer"}));
  // A repeated call neither throws nor adds to the 18 programs.
  EXPECT_NO_THROW(RegisterOpenClBackendPrograms());
  EXPECT_EQ(store.RegisteredProgramNames().size(), 18u);

  const fs::path root = detail::OpenClBuildSourceRoot();
  // The order of the paths counts as well as their presence: the store joins the sources in this
  // order, so the shared headers and common code must come before drt.cl.
  EXPECT_EQ(store.RegisteredSourcePaths("opencl_dag_drt"),
            (std::vector<fs::path>{root / "include/color/color_encoding_math.h",
                                   root / "include/edit/runtime/aces_reference_gamut_compression.h",
                                   root / "edit/runtime/opencl/shader/drt_params.cl",
                                   root / "edit/runtime/opencl/shader/common.cl",
                                   root / "edit/runtime/opencl/shader/cst.cl",
                                   root / "edit/runtime/opencl/shader/drt.cl"}));
  EXPECT_EQ(store.RegisteredSourcePaths("raw_processor_core"),
            (std::vector<fs::path>{
                root / "decoders/processor/operators/gpu/opencl_shader/raw_utils_opencl.cl",
                root / "decoders/processor/operators/gpu/opencl_shader/to_linear_ref.cl"}));
  // The whole string is compared, so the order and spacing of the options matter too.
  EXPECT_EQ(store.RegisteredBuildOptions("raw_neuralcfa_conv_xtrans"),
            "-cl-std=CL1.2 -DIN_CHANNEL_BLOCKS=8 -DOUT_CHANNEL_BLOCKS=8 -DIN_LOGICAL_CHANNELS=32 "
            "-DOUT_LOGICAL_CHANNELS=32");
  EXPECT_EQ(store.RegisteredBuildOptions("scope_analyzer"), "-cl-std=CL1.2");

  // Every source lies under the build source root, in the repository and deployed beside us.
  for (const auto& name : store.RegisteredProgramNames()) {
    for (const auto& source : store.RegisteredSourcePaths(name)) {
      const fs::path relative = detail::RelativeOpenClSourcePath(source);
      // Stops the test at once, because with an empty relative path the deployed path below would
      // name the opencl directory itself and not a source.
      ASSERT_FALSE(relative.empty()) << source;
      EXPECT_TRUE(detail::IsRegularFile(source)) << source;
      EXPECT_TRUE(detail::IsRegularFile(detail::GetExecutableDir() / "opencl" / relative))
          << relative;
    }
  }
}

// Relies on the previous test having put scope_analyzer in the store. The clashing program sits
// between two new ones, so the test can tell what happens before the clash from what happens after
// it.
TEST(OpenClProgramRegistry, AnEditorManifestClashingWithAStoredProgramFails) {
  auto& registry = OpenClBackendProgramRegistry::Instance();
  registry.RegisterManifest(
      {"editor", {Program("editor_a"), Program("scope_analyzer"), Program("editor_b")}});
  const std::string clash = "ShaderForge: duplicate program registration: scope_analyzer";
  EXPECT_EQ(ErrorOf([&] { registry.RegisterAllPrograms(); }), clash);
  // The program ahead of the clash was stored and stays there; nothing is rolled back.
  EXPECT_EQ(ShaderForge::Instance().RegisteredSourcePaths("editor_a").size(), 1u);

  // A retry resumes at the clashing descriptor instead of re-registering editor_a.
  EXPECT_EQ(ErrorOf([&] { registry.RegisterProgramsForManifest("editor"); }), clash);
  // The built-in manifests are complete by now, yet this call fails as well, because it also hands
  // over the pending editor manifest.
  EXPECT_EQ(ErrorOf([&] { RegisterOpenClBackendPrograms(); }), clash);
  // An unknown name gives an empty path list, which shows that editor_b, after the clash, was
  // never reached. The total is the 18 built-in programs plus editor_a, so 19.
  EXPECT_TRUE(ShaderForge::Instance().RegisteredSourcePaths("editor_b").empty());
  EXPECT_EQ(ShaderForge::Instance().RegisteredProgramNames().size(), 19u);
}

}  // namespace
}  // namespace orvane
