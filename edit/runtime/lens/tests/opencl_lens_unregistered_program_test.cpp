// In a process that registered no program manifests, the lens program is unknown to the program
// store: the OpenCL lens correction passes the store's error on and leaves the image as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "orvane/lens/opencl_lens_calibration.h"
#include "support/lens_test_support.h"
#include "support/opencl_test_images.h"

namespace orvane {
namespace {

TEST(OpenClLensUnregisteredProgram, StoreErrorPassesThroughAndTheImageStays) {
  const lens_test::HostImage src = lens_test::GradientImage(24, 16);
  const struct {
    const char* name;
    LensCalibGpuParams record;
    std::uint64_t buffers_created;  // the warp's destination, released again
  } cases[] = {
      {"vignetting",
       [] {
         LensCalibGpuParams p = lens_test::RichRecord(24, 16);
         p.apply_projection = p.apply_distortion = p.apply_tca = p.apply_crop = p.circle_crop = 0;
         p.apply_vignetting = 1;
         return p;
       }(),
       0},
      {"warp", lens_test::RichRecord(24, 16), 1},
  };
  for (const auto& c : cases) {
    opencl::OpenClImage image = lens_test::UploadToOpenCl(src);
    const cl_mem buffer = image.Buffer();
    const OpenClApiCounterScope counting(true);
    const OpenClApiCounters before = SnapshotOpenClApiCounters();
    std::string error = "no exception";
    try {
      OpenCL::Geometry::ApplyLensCalibration(image, c.record);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    const OpenClApiCounters delta = DeltaOpenClApiCounters(before, SnapshotOpenClApiCounters());
    EXPECT_EQ(error, "ShaderForge: program is not registered: edit_geometry_lens_calib") << c.name;
    EXPECT_EQ(image.Buffer(), buffer) << c.name;
    EXPECT_EQ(delta.create_buffer, c.buffers_created) << c.name;
    EXPECT_EQ(delta.release_mem, c.buffers_created) << c.name;
    EXPECT_EQ(lens_test::CountMismatches(lens_test::DownloadFromOpenCl(image), src, 0.0f), 0) << c.name;
  }
}

}  // namespace
}  // namespace orvane
