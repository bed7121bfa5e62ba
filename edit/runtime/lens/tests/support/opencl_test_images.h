/*
 * Each helper copies a whole image in one transfer starting at buffer offset 0, so the device rows
 * are taken as contiguous. A failed transfer is recorded as a non-fatal test failure and the image
 * is still returned.
 */
#pragma once

// Host images in and out of OpenCL images, on the calling thread's hub queue.
#include <gtest/gtest.h>

#include "orvane/lens/opencl_image.h"
#include "support/lens_test_support.h"

namespace orvane::lens_test {

inline opencl::OpenClImage UploadToOpenCl(const HostImage& host) {
  opencl::OpenClImage image;
  image.Create(host.width, host.height, CV_32FC4);
  EXPECT_EQ(clEnqueueWriteBuffer(ComputeHub::Instance().Queue(), image.Buffer(), CL_TRUE, 0,
                                 host.pixels.size() * sizeof(LensPixel), host.bytes(), 0, nullptr, nullptr),
            CL_SUCCESS);
  return image;
}

inline HostImage DownloadFromOpenCl(const opencl::OpenClImage& image) {
  HostImage host(image.Width(), image.Height());
  // The blocking read fills the host pixels before the function returns them.
  EXPECT_EQ(clEnqueueReadBuffer(ComputeHub::Instance().Queue(), image.Buffer(), CL_TRUE, 0,
                                host.pixels.size() * sizeof(LensPixel), host.bytes(), 0, nullptr, nullptr),
            CL_SUCCESS);
  return host;
}

}  // namespace orvane::lens_test
