// The CUDA resampling operations on the fake CUDA runtime: the kernels run through their host
// twins, so validation, launches and pixels are checked against hand cases, naive references
// written from the operations' definitions, and OpenCV's CPU resize and warpAffine.
#include <gtest/gtest.h>

#include <orvane/cuda/gpu_mat_compat.h>
#include <orvane/cuda/gpu_mat_fit.h>
#include <orvane/fake_cuda/fake_cuda.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/lens/cuda_geometry.h"
#include "orvane/testing/error_of.h"
#include "support/lens_test_support.h"

namespace orvane {
namespace {

namespace fake = orvane::fake_cuda;
using orvane::testing::ErrorOf;

// Copies row by row because host and device rows can be padded differently, so both steps are
// passed and the width is given in bytes, e.g. 8 CV_32FC4 pixels make 128. The returned header
// holds a device allocation that the caller must release, which the tests do by handing it to
// GpuMats::Add.
cv::cuda::GpuMat Upload(const cv::Mat& host) {
  cv::cuda::GpuMat mat;
  cuda::CreateGpuMat(mat, host.rows, host.cols, host.type(), nullptr, "test upload");
  EXPECT_EQ(cudaMemcpy2D(mat.data, mat.step, host.data, host.step, host.cols * host.elemSize(), host.rows,
                         cudaMemcpyHostToDevice),
            cudaSuccess);
  return mat;
}

// The inverse of Upload: the device step is dropped and the pixels land in a host matrix of the
// same size and type. The copy is checked with EXPECT_EQ, because gtest's ASSERT macros cannot be
// used in a function that returns a value.
cv::Mat Download(const cv::cuda::GpuMat& mat) {
  cv::Mat host(mat.rows, mat.cols, mat.type());
  EXPECT_EQ(cudaMemcpy2D(host.data, host.step, mat.data, mat.step, mat.cols * mat.elemSize(), mat.rows,
                         cudaMemcpyDeviceToHost),
            cudaSuccess);
  return host;
}

// Frees the matrices a test made, as the editor's allocator would.
class GpuMats {
 public:
  // The body runs before the members are destroyed, so the pointers in mats_ still refer to live
  // headers in owned_ while their device memory is released.
  ~GpuMats() {
    for (cv::cuda::GpuMat* mat : mats_) {
      cuda::ReleaseGpuMat(*mat, nullptr);
    }
  }
  // Gives a test an empty destination for an operation to fill. Whatever the operation allocates
  // into it is released with the other matrices when the fixture goes away.
  cv::cuda::GpuMat& Add() { return Add(cv::cuda::GpuMat()); }
  // Takes the matrix over without touching its reference count.
  cv::cuda::GpuMat& Add(cv::cuda::GpuMat&& mat) {
    // Each header gets its own heap object, because tests keep the returned references while
    // adding more matrices. Growing the vector moves the unique_ptrs but not the headers they
    // point to.
    owned_.push_back(std::make_unique<cv::cuda::GpuMat>());
    // The argument is left with the new slot's empty header, so destroying it afterwards frees
    // nothing.
    owned_.back()->swap(mat);
    mats_.push_back(owned_.back().get());
    return *owned_.back();
  }

 private:
  std::vector<std::unique_ptr<cv::cuda::GpuMat>> owned_;
  std::vector<cv::cuda::GpuMat*> mats_;
};

// The largest absolute difference over all channels within the region. The size and type checks
// are not fatal, so a mismatch is reported first and the norm is still attempted.
double MaxDifference(const cv::Mat& a, const cv::Mat& b, const cv::Rect& region) {
  EXPECT_EQ(a.size(), b.size());
  EXPECT_EQ(a.type(), b.type());
  return cv::norm(a(region), b(region), cv::NORM_INF);
}

double MaxDifference(const cv::Mat& a, const cv::Mat& b) { return MaxDifference(a, b, cv::Rect(0, 0, a.cols, a.rows)); }

// ---- Naive references written from the operations' definitions, in double precision ----

double At(const cv::Mat& src, int x, int y, int c) { return src.ptr<float>(y)[x * src.channels() + c]; }

// A `size` image of `type` whose channel c of pixel (x, y) is value(x, y, c).
cv::Mat MakeImage(cv::Size size, int type, const std::function<double(int, int, int)>& value) {
  // Pixels are written through float pointers, so `type` must have 32-bit float depth; only the
  // number of channels may vary.
  cv::Mat dst(size, type);
  const int channels = dst.channels();
  for (int y = 0; y < dst.rows; ++y) {
    for (int x = 0; x < dst.cols; ++x) {
      for (int c = 0; c < channels; ++c) {
        dst.ptr<float>(y)[x * channels + c] = static_cast<float>(value(x, y, c));
      }
    }
  }
  return dst;
}

// Smooth values (at most about 0.2 per pixel) that differ per channel.
cv::Mat SmoothImage(int cols, int rows, int type) {
  // The phase and offset depend on c, so a kernel that swapped or repeated channels would give
  // visibly different values. The small slope between neighbours is also what the warp tolerance
  // in AgreesWithOpenCvOnTheCpu is built on.
  return MakeImage(cv::Size(cols, rows), type, [](int x, int y, int c) {
    return std::sin(0.11f * x + 0.7f * c) * std::cos(0.07f * y - 0.3f * c) + 0.1f * c;
  });
}

cv::Mat NaiveDownsample(const cv::Mat& src) {
  // Halves rounding up, so an odd last row or column keeps a destination pixel of its own: 41 x 29
  // becomes 21 x 15.
  return MakeImage(cv::Size((src.cols + 1) / 2, (src.rows + 1) / 2), src.type(), [&](int x, int y, int c) {
    double sum = 0;
    int count = 0;
    for (int sy = 2 * y; sy < std::min(2 * y + 2, src.rows); ++sy) {
      for (int sx = 2 * x; sx < std::min(2 * x + 2, src.cols); ++sx) {
        sum += At(src, sx, sy, c);
        ++count;
      }
    }
    // count is never zero: x is below (cols + 1) / 2, so column 2 * x exists, and rows work the
    // same way. With 5 columns, x = 2 reads column 4 alone and divides by the pixels found, not by
    // 4.
    return sum / count;
  });
}

// Bilinear at (px, py) with neighbours outside reading `outside`.
double NaiveBilinear(const cv::Mat& src, double px, double py, int c, double outside) {
  // floor, not a plain cast, because positions can be negative: -0.25 must give x0 = -1 and fx =
  // 0.75. A cast would truncate to 0 and leave fx at -0.25, extrapolating instead of blending with
  // the outside value.
  const int x0 = static_cast<int>(std::floor(px));
  const int y0 = static_cast<int>(std::floor(py));
  const double fx = px - x0;
  const double fy = py - y0;
  // Each of the four neighbours is tested by itself, so a sample on the image's edge mixes real
  // pixels with `outside` in proportion to their weights rather than switching over as a whole.
  const auto tap = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < src.cols && y < src.rows ? At(src, x, y, c) : outside;
  };
  return tap(x0, y0) * (1 - fx) * (1 - fy) + tap(x0 + 1, y0) * fx * (1 - fy) + tap(x0, y0 + 1) * (1 - fx) * fy +
         tap(x0 + 1, y0 + 1) * fx * fy;
}

cv::Mat NaiveResizeLinear(const cv::Mat& src, cv::Size size) {
  // Source pixels per destination pixel; below 1 when enlarging.
  const double sx = double(src.cols) / size.width;
  const double sy = double(src.rows) / size.height;
  return MakeImage(size, src.type(), [&](int x, int y, int c) {
    // Maps pixel centres to pixel centres. When doubling, sx is 0.5 and x = 0 lands at 0.5 * 0.5 -
    // 0.5 = -0.25, so a quarter of the weight falls on the missing column -1 and reads 0. That is
    // the edge fade the resize is expected to show.
    return NaiveBilinear(src, (x + 0.5) * sx - 0.5, (y + 0.5) * sy - 0.5, c, 0.0);
  });
}

// The exact area average of the box each destination pixel covers.
cv::Mat NaiveResizeArea(const cv::Mat& src, cv::Size size) {
  const double sx = double(src.cols) / size.width;
  const double sy = double(src.rows) / size.height;
  return MakeImage(size, src.type(), [&](int x, int y, int c) {
    double sum = 0;
    double weights = 0;
    for (int yy = 0; yy < src.rows; ++yy) {
      // The length shared by the destination row's span [y * sy, (y + 1) * sy) and source row yy,
      // clamped to 0 where they do not meet. For 29 rows to 9, sy is 3.222, so destination row 0
      // takes rows 0 to 2 with weight 1 and row 3 with 0.222.
      const double wy = std::max(0.0, std::min((y + 1) * sy, yy + 1.0) - std::max(y * sy, double(yy)));
      for (int xx = 0; xx < src.cols; ++xx) {
        const double wx = std::max(0.0, std::min((x + 1) * sx, xx + 1.0) - std::max(x * sx, double(xx)));
        sum += At(src, xx, yy, c) * wx * wy;
        weights += wx * wy;
      }
    }
    // The weights add up to the box's area, sx * sy, up to rounding; dividing by the sum actually
    // gathered keeps a constant image constant.
    return sum / weights;
  });
}

cv::Mat NaiveWarpAffine(const cv::Mat& src, const cv::Matx23d& m, cv::Size size, const cv::Scalar& border) {
  return MakeImage(size, src.type(), [&](int x, int y, int c) {
    // The matrix takes destination coordinates straight to source coordinates, without the
    // half-pixel offset of the resizes, so an identity matrix samples exactly at the source
    // pixels. Neighbours outside read the border value of their own channel.
    return NaiveBilinear(src, m(0, 0) * x + m(0, 1) * y + m(0, 2), m(1, 0) * x + m(1, 1) * y + m(1, 2), c, border[c]);
  });
}

class CudaGeometry : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so mats_ of the previous test has released its
  // memory before this reset, and allocation counts, recorded calls and injected errors start
  // afresh.
  void SetUp() override { fake::Reset(); }
  GpuMats mats_;
};

// The order matters: OneLaunchOverTheDestinationWithoutWaiting pairs these types by index with its
// kernel name suffixes.
const int kFloatTypes[] = {CV_32FC1, CV_32FC3, CV_32FC4};

// The sizes of 0 x 0 and the empty matrix would be refused for a real source. That nothing throws
// shows that a source without data is handled before the other arguments are looked at.
TEST_F(CudaGeometry, SourceWithoutDataReleasesTheDestination) {
  const cv::cuda::GpuMat none;
  const std::vector<std::pair<const char*, std::function<void(cv::cuda::GpuMat&)>>> operations = {
      {"Downsample2xBox", [&](cv::cuda::GpuMat& dst) { CUDA::Downsample2xBox(none, dst); }},
      {"ResizeAreaApprox", [&](cv::cuda::GpuMat& dst) { CUDA::ResizeAreaApprox(none, dst, cv::Size(0, 0)); }},
      {"ResizeLinear", [&](cv::cuda::GpuMat& dst) { CUDA::ResizeLinear(none, dst, cv::Size(0, 0)); }},
      {"WarpAffineLinear",
       [&](cv::cuda::GpuMat& dst) { CUDA::WarpAffineLinear(none, dst, cv::Mat(), cv::Size(0, 0), cv::Scalar()); }},
  };
  for (const auto& [name, run] : operations) {
    cv::cuda::GpuMat& dst = mats_.Add(Upload(SmoothImage(4, 4, CV_32FC1)));
    // Counted after the upload, so the expected live - 1 is the destination's own allocation being
    // freed, not merely its header being cleared.
    const std::size_t live = fake::LiveAllocationCount();
    fake::ClearCalls();
    EXPECT_NO_THROW(run(dst)) << name;
    EXPECT_TRUE(dst.empty()) << name;
    EXPECT_EQ(fake::LiveAllocationCount(), live - 1) << name;
    EXPECT_TRUE(fake::LaunchedKernelNames().empty()) << name;
  }
}

// Every refusal with its exact text; none launches anything.
TEST_F(CudaGeometry, ValidationTexts) {
  // A row here takes 8 * 16 = 128 bytes, which is why the header with a step of 16 below must fail
  // the step check.
  const cv::cuda::GpuMat& image = mats_.Add(Upload(SmoothImage(8, 6, CV_32FC4)));
  const cv::cuda::GpuMat& bytes = mats_.Add(Upload(cv::Mat(6, 8, CV_8UC4, cv::Scalar::all(1))));
  const cv::cuda::GpuMat& two_channels = mats_.Add(Upload(cv::Mat(6, 8, CV_32FC2, cv::Scalar::all(1))));
  // Rows of 8 pixels claimed 16 bytes apart, and a header with data but no columns.
  const cv::cuda::GpuMat short_step(6, 8, CV_32FC4, image.data, 16);
  cv::cuda::GpuMat no_columns(6, 8, CV_32FC4, image.data, image.step);
  no_columns.cols = 0;
  // Headers of the uploaded image claiming more rows, or a wider step, than its buffer holds.
  cv::cuda::GpuMat more_rows(6, 8, CV_32FC4, image.data, image.step);
  // The step stays valid and the buffer was made for 6 rows, so this header can be caught by the
  // buffer check but not by the step check.
  more_rows.rows = 64;
  cv::cuda::GpuMat wide_step(6, 8, CV_32FC4, image.data, image.step);
  // Columns and step grow together: a row of 4096 * 16 = 65536 bytes matches its step exactly. The
  // step check therefore passes and the refusal has to come from comparing the header with its
  // allocation.
  wide_step.cols = 4096;
  wide_step.step = 4096 * wide_step.elemSize();
  const cv::Mat identity = (cv::Mat_<float>(2, 3) << 1, 0, 0, 0, 1, 0);
  cv::cuda::GpuMat dst;
  // Most rows break one rule. "linear size before type" breaks two, a negative height and a byte
  // image, and so fixes which of them is reported first.
  const struct {
    const char* name;
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {"downsample bytes", [&] { CUDA::Downsample2xBox(bytes, dst); }, "CUDA::Downsample2xBox: unsupported image type"},
      {"downsample two channels", [&] { CUDA::Downsample2xBox(two_channels, dst); },
       "CUDA::Downsample2xBox: unsupported image type"},
      {"downsample short step", [&] { CUDA::Downsample2xBox(short_step, dst); },
       "CUDA::Downsample2xBox: source step is smaller than row byte width"},
      {"downsample no columns", [&] { CUDA::Downsample2xBox(no_columns, dst); },
       "CUDA::Downsample2xBox: source GpuMat is empty"},
      {"linear size before type", [&] { CUDA::ResizeLinear(bytes, dst, cv::Size(4, -1)); },
       "CUDA::ResizeLinear: destination size must be positive"},
      {"warp zero width", [&] { CUDA::WarpAffineLinear(image, dst, identity, cv::Size(0, 4), cv::Scalar()); },
       "CUDA::WarpAffineLinear: output size must be positive"},
      {"warp bytes", [&] { CUDA::WarpAffineLinear(bytes, dst, identity, cv::Size(4, 4), cv::Scalar()); },
       "CUDA::WarpAffineLinear: unsupported image type"},
      {"warp short step", [&] { CUDA::WarpAffineLinear(short_step, dst, identity, cv::Size(4, 4), cv::Scalar()); },
       "CUDA::WarpAffineLinear: source step is smaller than row byte width"},
      {"warp more rows", [&] { CUDA::WarpAffineLinear(more_rows, dst, identity, cv::Size(4, 4), cv::Scalar()); },
       "CUDA::WarpAffineLinear: source width, height and step do not fit its buffer"},
      {"warp wide step", [&] { CUDA::WarpAffineLinear(wide_step, dst, identity, cv::Size(4, 4), cv::Scalar()); },
       "CUDA::WarpAffineLinear: source width, height and step do not fit its buffer"},
      {"downsample wide step", [&] { CUDA::Downsample2xBox(wide_step, dst); },
       "CUDA::Downsample2xBox: source width, height and step do not fit its buffer"},
  };
  fake::ClearCalls();
  // One destination serves all cases. It starts empty and must stay so, which means a case that
  // allocated before refusing would fail here.
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(c.call), c.text) << c.name;
    EXPECT_TRUE(dst.empty()) << c.name;  // refused before the destination was made
  }
  // The two resizes refuse the same things with their own names.
  using Resize = void (*)(const cv::cuda::GpuMat&, cv::cuda::GpuMat&, cv::Size);
  // Both resizes have the same signature, so one table can run through a function pointer, and the
  // expected text is built from the operation's name and the problem.
  for (const auto& [operation, resize] :
       {std::pair<std::string, Resize>{"CUDA::ResizeLinear", CUDA::ResizeLinear},
        std::pair<std::string, Resize>{"CUDA::ResizeAreaApprox", CUDA::ResizeAreaApprox}}) {
    const struct {
      const cv::cuda::GpuMat* src;
      cv::Size size;
      std::string problem;
    } refusals[] = {
        {&image, cv::Size(0, 4), "destination size must be positive"},
        {&image, cv::Size(4, 0), "destination size must be positive"},
        {&bytes, cv::Size(4, 4), "unsupported image type"},
        {&two_channels, cv::Size(4, 4), "unsupported image type"},
        {&short_step, cv::Size(4, 4), "source step is smaller than row byte width"},
        {&no_columns, cv::Size(4, 4), "source GpuMat is empty"},
        {&more_rows, cv::Size(4, 4), "source width, height and step do not fit its buffer"},
    };
    for (const auto& r : refusals) {
      EXPECT_EQ(ErrorOf([&] { resize(*r.src, dst, r.size); }), operation + ": " + r.problem) << r.problem;
      EXPECT_TRUE(dst.empty()) << operation << ": " << r.problem;
    }
  }
  // The calls were cleared before the first loop and not since, so this covers the refusals of
  // both loops.
  EXPECT_TRUE(fake::LaunchedKernelNames().empty());
}

// Resampling into the source's own memory would read what it has just written: refused, with
// the source left as it was and nothing launched.
TEST_F(CudaGeometry, DestinationSharingTheSourceIsRefused) {
  cv::cuda::GpuMat& image = mats_.Add(Upload(SmoothImage(8, 6, CV_32FC4)));
  const cv::Mat before = Download(image);
  // This extra reference also keeps the allocation alive: if an operation wrongly released its
  // destination, the pixels could still be compared and the data pointers checked.
  cv::cuda::GpuMat same_buffer = image;  // another header over the same allocation, counted
  const cv::Mat identity = (cv::Mat_<float>(2, 3) << 1, 0, 0, 0, 1, 0);
  const struct {
    const char* name;
    std::function<void(cv::cuda::GpuMat&)> call;
    std::string operation;
  } cases[] = {
      {"downsample", [&](cv::cuda::GpuMat& dst) { CUDA::Downsample2xBox(image, dst); }, "CUDA::Downsample2xBox"},
      {"linear", [&](cv::cuda::GpuMat& dst) { CUDA::ResizeLinear(image, dst, cv::Size(4, 3)); }, "CUDA::ResizeLinear"},
      {"area", [&](cv::cuda::GpuMat& dst) { CUDA::ResizeAreaApprox(image, dst, cv::Size(4, 3)); },
       "CUDA::ResizeAreaApprox"},
      {"warp",
       [&](cv::cuda::GpuMat& dst) { CUDA::WarpAffineLinear(image, dst, identity, cv::Size(8, 6), cv::Scalar()); },
       "CUDA::WarpAffineLinear"},
  };
  fake::ClearCalls();
  for (const auto& c : cases) {
    // Here source and destination are the very same header; the alias below is a different header
    // over the same memory. Both must be refused, so comparing the addresses of the GpuMat objects
    // would not be enough.
    EXPECT_EQ(ErrorOf([&] { c.call(image); }), c.operation + ": destination shares the source's memory") << c.name;
    cv::cuda::GpuMat alias = same_buffer;
    EXPECT_EQ(ErrorOf([&] { c.call(alias); }), c.operation + ": destination shares the source's memory") << c.name;
    cuda::ReleaseGpuMat(alias, nullptr);
    // Fatal on purpose: if a call had given image a new buffer, same_buffer would no longer share
    // memory with it and the remaining cases would test nothing.
    ASSERT_EQ(image.data, same_buffer.data) << c.name;
  }
  EXPECT_TRUE(fake::LaunchedKernelNames().empty());
  EXPECT_EQ(cv::norm(Download(image), before, cv::NORM_INF), 0.0);
  cuda::ReleaseGpuMat(same_buffer, nullptr);
}

// A bad matrix is found after the destination was created with the new size.
// A reused destination whose header does not fit its buffer (here an 8 × 8 matrix whose step
// was multiplied by 8) is made anew, never written past: the result is a fresh destination's.
TEST_F(CudaGeometry, StretchedDestinationIsReplaced) {
  // 16 x 16 halves to 8 x 8, the size also passed to the other three operations, so one stretched
  // destination shape suits all four.
  const cv::cuda::GpuMat& src = mats_.Add(Upload(SmoothImage(16, 16, CV_32FC4)));
  const cv::Mat shift = (cv::Mat_<float>(2, 3) << 1, 0, 0.5f, 0, 1, -0.5f);
  const std::vector<std::pair<const char*, std::function<void(cv::cuda::GpuMat&)>>> operations = {
      {"Downsample2xBox", [&](cv::cuda::GpuMat& dst) { CUDA::Downsample2xBox(src, dst); }},
      {"ResizeAreaApprox", [&](cv::cuda::GpuMat& dst) { CUDA::ResizeAreaApprox(src, dst, cv::Size(8, 8)); }},
      {"ResizeLinear", [&](cv::cuda::GpuMat& dst) { CUDA::ResizeLinear(src, dst, cv::Size(8, 8)); }},
      {"WarpAffineLinear",
       [&](cv::cuda::GpuMat& dst) { CUDA::WarpAffineLinear(src, dst, shift, cv::Size(8, 8), cv::Scalar::all(0.25)); }},
  };
  for (const auto& [name, operation] : operations) {
    cv::cuda::GpuMat& fresh = mats_.Add();
    operation(fresh);
    cv::cuda::GpuMat& stretched = mats_.Add();
    // Size and type already match what the operations produce, so a check of those alone would
    // reuse the matrix. If the original step is s, the eight rows end at 8 * s, which is where row
    // 1 would start once the step is multiplied by 8.
    cuda::CreateGpuMat(stretched, 8, 8, CV_32FC4, nullptr, "test");
    stretched.step *= 8;
    operation(stretched);
    EXPECT_TRUE(cuda::GpuMatFitsBuffer(stretched)) << name;
    EXPECT_EQ(MaxDifference(Download(stretched), Download(fresh)), 0.0) << name;
  }
}

TEST_F(CudaGeometry, WarpRefusesBadMatricesAfterCreatingTheDestination) {
  const cv::cuda::GpuMat& image = mats_.Add(Upload(SmoothImage(8, 6, CV_32FC3)));
  // The shapes and types are chosen to separate the checks. 3x2 has the right number of elements
  // but the wrong layout, and two-channel doubles have the right depth but not the right type. The
  // empty matrix has a wrong shape as well, yet must give the type message, so the type is checked
  // before the shape.
  const struct {
    const char* name;
    cv::Mat matrix;
    const char* text;
  } cases[] = {
      {"3x3", cv::Mat::eye(3, 3, CV_32F), "CUDA::WarpAffineLinear: matrix must be 2x3"},
      {"3x2 doubles", cv::Mat::zeros(3, 2, CV_64F), "CUDA::WarpAffineLinear: matrix must be 2x3"},
      {"bytes", cv::Mat::zeros(2, 3, CV_8U), "CUDA::WarpAffineLinear: matrix type must be CV_32F or CV_64F"},
      {"two-channel doubles", cv::Mat::zeros(2, 3, CV_64FC2),
       "CUDA::WarpAffineLinear: matrix type must be CV_32F or CV_64F"},
      {"no matrix", cv::Mat(), "CUDA::WarpAffineLinear: matrix type must be CV_32F or CV_64F"},
  };
  for (const auto& c : cases) {
    // A new destination for each case, since a refused call still leaves a 5 x 7 matrix behind;
    // reusing it would let an earlier case satisfy the size checks of a later one.
    cv::cuda::GpuMat& dst = mats_.Add();
    fake::ClearCalls();
    EXPECT_EQ(ErrorOf([&] { CUDA::WarpAffineLinear(image, dst, c.matrix, cv::Size(5, 7), cv::Scalar()); }), c.text)
        << c.name;
    EXPECT_EQ(dst.cols, 5) << c.name;
    EXPECT_EQ(dst.rows, 7) << c.name;
    EXPECT_EQ(dst.type(), CV_32FC3) << c.name;
    EXPECT_TRUE(fake::LaunchedKernelNames().empty()) << c.name;
  }
}

// One launch of 16 x 16 blocks over the destination, on the default stream, without waiting;
// the kernel instance follows the pixel type.
TEST_F(CudaGeometry, OneLaunchOverTheDestinationWithoutWaiting) {
  const char* suffix[] = {"<float>", "<float3>", "<float4>"};
  for (int i = 0; i < 3; ++i) {
    const cv::cuda::GpuMat& src = mats_.Add(Upload(SmoothImage(70, 50, kFloatTypes[i])));
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 0.5, 0, 1, 0.5);
    // The expected grid is the destination size divided by 16, rounded up: 70 x 50 halves to 35 x
    // 25, giving 3 x 2 blocks, and 140 x 25 gives 9 x 2. That last case widens 70 columns to 140
    // while halving the rows, so ResizeAreaApprox must launch the linear kernel.
    const struct {
      std::string kernel;
      std::function<void(cv::cuda::GpuMat&)> run;
      unsigned grid_x, grid_y;
    } cases[] = {
        {std::string("Downsample2xBoxKernel") + suffix[i], [&](auto& dst) { CUDA::Downsample2xBox(src, dst); }, 3, 2},
        {std::string("ResizeLinearKernel") + suffix[i],
         [&](auto& dst) { CUDA::ResizeLinear(src, dst, cv::Size(33, 17)); }, 3, 2},
        {std::string("ResizeAreaKernel") + suffix[i],
         [&](auto& dst) { CUDA::ResizeAreaApprox(src, dst, cv::Size(33, 17)); }, 3, 2},
        {std::string("ResizeLinearKernel") + suffix[i],  // enlarges one axis
         [&](auto& dst) { CUDA::ResizeAreaApprox(src, dst, cv::Size(140, 25)); }, 9, 2},
        {std::string("WarpAffineLinearKernel") + suffix[i],
         [&](auto& dst) { CUDA::WarpAffineLinear(src, dst, shift, cv::Size(16, 17), cv::Scalar()); }, 1, 2},
    };
    for (const auto& c : cases) {
      cv::cuda::GpuMat& dst = mats_.Add();
      fake::ClearCalls();
      c.run(dst);
      // Fatal, because the record read next exists only if a launch was made.
      ASSERT_EQ(fake::LaunchedKernelNames(), std::vector<std::string>{c.kernel});
      const fake::CallRecord launch = fake::Launches().at(0);
      EXPECT_EQ(launch.grid.x, c.grid_x) << c.kernel;
      EXPECT_EQ(launch.grid.y, c.grid_y) << c.kernel;
      EXPECT_EQ(launch.block.x, 16u) << c.kernel;
      EXPECT_EQ(launch.block.y, 16u) << c.kernel;
      EXPECT_EQ(launch.shared_bytes, 0u) << c.kernel;
      EXPECT_EQ(launch.stream, nullptr) << c.kernel;
      EXPECT_EQ(fake::CountCalls("cudaDeviceSynchronize") + fake::CountCalls("cudaStreamSynchronize"), 0u) << c.kernel;
      EXPECT_EQ(fake::Calls().back().api, "cudaLaunchKernel") << c.kernel;  // nothing waits after it
    }
  }
}

TEST_F(CudaGeometry, LaunchErrorsAreThrownAndEarlierErrorsAreNot) {
  const cv::cuda::GpuMat& src = mats_.Add(Upload(SmoothImage(20, 20, CV_32FC1)));
  cv::cuda::GpuMat& dst = mats_.Add();
  // The failure must be used up by one launch: the loop below runs the same kernel instance again
  // through ResizeLinear and expects no exception.
  fake::FailCall("ResizeLinearKernel<float>", cudaErrorLaunchFailure);
  const std::string message = ErrorOf([&] { CUDA::ResizeLinear(src, dst, cv::Size(10, 10)); });
  const std::string prefix = std::string("CUDA geometry error: ") + cudaGetErrorString(cudaErrorLaunchFailure) + " at ";
  // rfind with position 0 tests that the message starts with the prefix. What follows the file
  // name is left unchecked, so edits to the source file do not break the test.
  EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
  EXPECT_NE(message.find("cuda_geometry.cpp:"), std::string::npos) << message;

  // A failure left pending by someone else's earlier launch is read and dropped before ours.
  for (const auto& run : std::vector<std::function<void()>>{
           [&] { CUDA::Downsample2xBox(src, dst); }, [&] { CUDA::ResizeLinear(src, dst, cv::Size(7, 7)); },
           [&] { CUDA::ResizeAreaApprox(src, dst, cv::Size(7, 7)); },
           [&] { CUDA::WarpAffineLinear(src, dst, cv::Mat::eye(2, 3, CV_64F), cv::Size(7, 7), cv::Scalar()); }}) {
    // Set again before each run, so every operation has to drop a pending error itself instead of
    // profiting from the one before it.
    fake::SetPendingError(cudaErrorLaunchFailure);
    EXPECT_NO_THROW(run());
  }
  // The records are not cleared in this test, so 4 also means that the launch made to fail at the
  // top is not listed.
  EXPECT_EQ(fake::LaunchedKernelNames().size(), 4u);
}

TEST_F(CudaGeometry, DownsampleOfAnOddSizeAveragesThePixelsThatExist) {
  cv::Mat src(3, 5, CV_32FC1);
  // Pixel (x, y) holds 5 * y + x, so each average below can be read directly as the source pixels
  // it came from.
  for (int i = 0; i < 15; ++i) {
    src.at<float>(i / 5, i % 5) = static_cast<float>(i);
  }
  cv::cuda::GpuMat& dst = mats_.Add();
  CUDA::Downsample2xBox(mats_.Add(Upload(src)), dst);
  const cv::Mat result = Download(dst);
  ASSERT_EQ(result.size(), cv::Size(3, 2));
  EXPECT_FLOAT_EQ(result.at<float>(0, 0), (0 + 1 + 5 + 6) / 4.0f);
  EXPECT_FLOAT_EQ(result.at<float>(0, 2), (4 + 9) / 2.0f);    // last column: two pixels
  EXPECT_FLOAT_EQ(result.at<float>(1, 0), (10 + 11) / 2.0f);  // last row: two pixels
  EXPECT_FLOAT_EQ(result.at<float>(1, 2), 14.0f);             // the corner: one pixel
}

TEST_F(CudaGeometry, DoublingAConstantImageFadesItsEdges) {
  cv::cuda::GpuMat& dst = mats_.Add();
  CUDA::ResizeLinear(mats_.Add(Upload(cv::Mat(5, 6, CV_32FC4, cv::Scalar::all(1)))), dst, cv::Size(12, 10));
  const cv::Mat result = Download(dst);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 12; ++x) {
      const bool edge_x = x == 0 || x == 11;
      const bool edge_y = y == 0 || y == 9;
      // Doubling samples column 0 at -0.25 and column 11 at 11.5 * 0.5 - 0.5 = 5.25, so a quarter
      // of the weight falls outside and reads 0, leaving 0.75. A corner loses it on both axes:
      // 0.75 * 0.75 = 0.5625. Column 1 samples at 0.25, fully inside, and stays 1.
      const float expected = edge_x && edge_y ? 0.5625f : (edge_x || edge_y ? 0.75f : 1.0f);
      const cv::Vec4f pixel = result.at<cv::Vec4f>(y, x);
      for (int c = 0; c < 4; ++c) {
        ASSERT_FLOAT_EQ(pixel[c], expected) << x << "," << y;
      }
    }
  }
}

TEST_F(CudaGeometry, WarpWithIdentityCopiesAndHalfPixelShiftAverages) {
  const cv::Mat src = SmoothImage(12, 9, CV_32FC3);
  const cv::cuda::GpuMat& image = mats_.Add(Upload(src));
  cv::cuda::GpuMat& copy = mats_.Add();
  CUDA::WarpAffineLinear(image, copy, cv::Mat::eye(2, 3, CV_32F), cv::Size(10, 9), cv::Scalar(5, 6, 7));
  // Exact equality is fair because whole positions give one neighbour weight 1 and the rest 0. The
  // last row also has neighbours outside the image, and the large border values must not leak in
  // from there.
  EXPECT_EQ(MaxDifference(Download(copy), src(cv::Rect(0, 0, 10, 9)).clone()), 0.0);

  cv::cuda::GpuMat& shifted = mats_.Add();
  // Destination x reads source x - 0.5. Column 0 therefore averages the border with source column
  // 0, and column 6 averages columns 5 and 6; the border is 5 + c in channel c.
  const cv::Mat half = (cv::Mat_<double>(2, 3) << 1, 0, -0.5, 0, 1, 0);
  CUDA::WarpAffineLinear(image, shifted, half, cv::Size(12, 9), cv::Scalar(5, 6, 7));
  const cv::Mat result = Download(shifted);
  for (int c = 0; c < 3; ++c) {
    EXPECT_FLOAT_EQ(result.at<cv::Vec3f>(4, 0)[c], 0.5f * src.at<cv::Vec3f>(4, 0)[c] + 0.5f * (5 + c));
    EXPECT_FLOAT_EQ(result.at<cv::Vec3f>(4, 6)[c], 0.5f * (src.at<cv::Vec3f>(4, 5)[c] + src.at<cv::Vec3f>(4, 6)[c]));
  }
}

// Every pixel, edges included, against the naive references, for each pixel type.
TEST_F(CudaGeometry, MatchesNaiveReferences) {
  // A rotation by 0.3 radians scaled by 0.9. Destination (0, 0) maps to (6.5, -4.25), above the
  // image, so the comparison covers border pixels as well as the interior.
  const cv::Matx23d rotation(0.9 * std::cos(0.3), -0.9 * std::sin(0.3), 6.5, 0.9 * std::sin(0.3), 0.9 * std::cos(0.3),
                             -4.25);
  const cv::Scalar border(0.25, -0.5, 0.75, 1.0);
  for (const int type : kFloatTypes) {
    // Odd sizes on both axes, so the downsample has a last row and column with missing partners
    // and the area boxes begin and end inside source pixels.
    const cv::Mat src = SmoothImage(41, 29, type);
    const cv::cuda::GpuMat& image = mats_.Add(Upload(src));
    const struct {
      const char* name;
      std::function<void(cv::cuda::GpuMat&)> run;
      cv::Mat expected;
    } cases[] = {
        {"downsample", [&](auto& dst) { CUDA::Downsample2xBox(image, dst); }, NaiveDownsample(src)},
        {"linear down", [&](auto& dst) { CUDA::ResizeLinear(image, dst, cv::Size(17, 12)); },
         NaiveResizeLinear(src, cv::Size(17, 12))},
        {"linear up", [&](auto& dst) { CUDA::ResizeLinear(image, dst, cv::Size(90, 61)); },
         NaiveResizeLinear(src, cv::Size(90, 61))},
        {"area", [&](auto& dst) { CUDA::ResizeAreaApprox(image, dst, cv::Size(12, 9)); },
         NaiveResizeArea(src, cv::Size(12, 9))},
        {"area enlarging one axis", [&](auto& dst) { CUDA::ResizeAreaApprox(image, dst, cv::Size(20, 40)); },
         NaiveResizeLinear(src, cv::Size(20, 40))},
        {"warp", [&](auto& dst) { CUDA::WarpAffineLinear(image, dst, cv::Mat(rotation), cv::Size(45, 31), border); },
         NaiveWarpAffine(src, rotation, cv::Size(45, 31), border)},
    };
    for (const auto& c : cases) {
      cv::cuda::GpuMat& dst = mats_.Add();
      c.run(dst);
      // The references compute in double precision and the tolerance leaves room for float
      // rounding in the kernels.
      EXPECT_LT(MaxDifference(Download(dst), c.expected), 2e-5) << c.name << " type " << type;
    }
  }
}

TEST_F(CudaGeometry, AreaResizeOf100To30WeighsFractionalEdges) {
  const cv::Mat src = SmoothImage(100, 100, CV_32FC1);
  cv::cuda::GpuMat& dst = mats_.Add();
  CUDA::ResizeAreaApprox(mats_.Add(Upload(src)), dst, cv::Size(30, 30));
  const cv::Mat result = Download(dst);
  // Pixel (1, 0) covers columns [3.333, 6.667): column 3 weighs 2/3, 4 and 5 weigh 1, 6 weighs 2/3.
  double expected = 0;
  for (int y = 0; y < 4; ++y) {
    // Row 0 of the result covers source rows [0, 3.333): rows 0 to 2 count fully and row 3 for a
    // third.
    const double wy = y < 3 ? 1.0 : 1.0 / 3.0;
    expected +=
        wy * (2.0 / 3.0 * At(src, 3, y, 0) + At(src, 4, y, 0) + At(src, 5, y, 0) + 2.0 / 3.0 * At(src, 6, y, 0));
  }
  // The box's area: the column weights 2/3 + 1 + 1 + 2/3 and the row weights 1 + 1 + 1 + 1/3 both
  // add up to 10/3.
  expected /= (10.0 / 3.0) * (10.0 / 3.0);
  EXPECT_NEAR(result.at<float>(0, 1), expected, 1e-5);
  EXPECT_LT(MaxDifference(result, NaiveResizeArea(src, cv::Size(30, 30))), 2e-5);
}

// OpenCV's CPU operations as outside references: INTER_AREA on integer ratios (and the
// fractional 100 -> 30), INTER_LINEAR where both agree (away from the outer half pixel, which
// OpenCV replicates and this resize fades), warpAffine with the inverse map and a constant border
// (OpenCV quantises positions to 1/32 pixel, hence the wider tolerance).
TEST_F(CudaGeometry, AgreesWithOpenCvOnTheCpu) {
  const cv::Matx23d rotation(0.8 * std::cos(-0.4), -0.8 * std::sin(-0.4), 12.0, 0.8 * std::sin(-0.4),
                             0.8 * std::cos(-0.4), 20.5);
  const cv::Scalar border(0.5, 0.25, -0.25, 2.0);
  for (const int type : kFloatTypes) {
    // Chosen for its ratios: 24 x 16 is 4 on both axes, 48 x 16 is 2 by 4, and 30 x 20 is 3.2,
    // which splits pixels between boxes. Shrinking to 40 x 24 first samples at 0.5 * 2.4 - 0.5 =
    // 0.7, inside the image, so the linear result can be compared up to its edges.
    const cv::Mat src = SmoothImage(96, 64, type);
    const cv::cuda::GpuMat& image = mats_.Add(Upload(src));
    const auto opencv_resize = [&](cv::Size size, int interpolation) {
      cv::Mat out;
      cv::resize(src, out, size, 0, 0, interpolation);
      return out;
    };
    cv::Mat opencv_warp;
    // WARP_INVERSE_MAP tells OpenCV that the matrix already goes from destination to source, as
    // WarpAffineLinear reads it. Without the flag OpenCV would invert it first and the two images
    // would show opposite transforms.
    cv::warpAffine(src, opencv_warp, cv::Mat(rotation), cv::Size(80, 70), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, border);
    const struct {
      const char* name;
      std::function<void(cv::cuda::GpuMat&)> run;
      cv::Mat expected;
      cv::Rect compared;
      double tolerance;
    } cases[] = {
        {"area 4x", [&](auto& dst) { CUDA::ResizeAreaApprox(image, dst, cv::Size(24, 16)); },
         opencv_resize(cv::Size(24, 16), cv::INTER_AREA), cv::Rect(0, 0, 24, 16), 1e-5},
        {"area 2x by 4x", [&](auto& dst) { CUDA::ResizeAreaApprox(image, dst, cv::Size(48, 16)); },
         opencv_resize(cv::Size(48, 16), cv::INTER_AREA), cv::Rect(0, 0, 48, 16), 1e-5},
        {"area fractional", [&](auto& dst) { CUDA::ResizeAreaApprox(image, dst, cv::Size(30, 20)); },
         opencv_resize(cv::Size(30, 20), cv::INTER_AREA), cv::Rect(0, 0, 30, 20), 1e-5},
        {"linear down", [&](auto& dst) { CUDA::ResizeLinear(image, dst, cv::Size(40, 24)); },
         opencv_resize(cv::Size(40, 24), cv::INTER_LINEAR), cv::Rect(0, 0, 40, 24), 1e-5},
        // Doubling: the outer destination row and column sample before the first pixel centre.
        {"linear up", [&](auto& dst) { CUDA::ResizeLinear(image, dst, cv::Size(192, 128)); },
         opencv_resize(cv::Size(192, 128), cv::INTER_LINEAR), cv::Rect(1, 1, 190, 126), 1e-5},
    };
    for (const auto& c : cases) {
      cv::cuda::GpuMat& dst = mats_.Add();
      c.run(dst);
      EXPECT_LT(MaxDifference(Download(dst), c.expected, c.compared), c.tolerance) << c.name << " type " << type;
    }

    // The 1/32-pixel error is at most 1/64 of the step between neighbours: within the image
    // that is below 0.2, across the source's edge it is the jump to the border value (below 3).
    cv::cuda::GpuMat& warped = mats_.Add();
    CUDA::WarpAffineLinear(image, warped, cv::Mat(rotation), cv::Size(80, 70), border);
    const cv::Mat result = Download(warped);
    // Splits the destination by where each pixel samples, because the tolerance differs. Up to 95
    // and 63, the last column and row, any neighbour beyond the image has weight 0; past them the
    // border value takes part.
    cv::Mat inside(70, 80, CV_8U, cv::Scalar(0));
    for (int y = 0; y < 70; ++y) {
      for (int x = 0; x < 80; ++x) {
        const double px = rotation(0, 0) * x + rotation(0, 1) * y + rotation(0, 2);
        const double py = rotation(1, 0) * x + rotation(1, 1) * y + rotation(1, 2);
        inside.at<uchar>(y, x) = px >= 0 && py >= 0 && px <= 95 && py <= 63;
      }
    }
    const cv::Mat edge = inside == 0;
    // An empty mask would make the norm 0 and the comparison would pass without looking at a
    // pixel, so both regions must first be shown to be well filled.
    ASSERT_GT(cv::countNonZero(inside), 1000);
    ASSERT_GT(cv::countNonZero(edge), 100);
    // 0.2 / 64 is about 0.0031, with 1e-5 added for rounding. The edge limit below, 3 / 64, is
    // about 0.047; using it everywhere would hide interior errors fifteen times larger than
    // expected.
    EXPECT_LT(cv::norm(result, opencv_warp, cv::NORM_INF, inside), 0.2 / 64 + 1e-5) << "warp type " << type;
    EXPECT_LT(cv::norm(result, opencv_warp, cv::NORM_INF, edge), 3.0 / 64) << "warp type " << type;
  }
}

}  // namespace
}  // namespace orvane
