// The hub in one process on PoCL's CPU device, in order: before initialisation, refused
// requests, the first successful initialisation and later compatible or incompatible requests.
// Runs with ORVANE_OPENCL_DEVICE empty and POCL_DEVICES=pthread.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "orvane/opencl/compute_hub.h"
#include "orvane/testing/error_of.h"
#include "support/opencl_test_devices.h"

namespace orvane {
namespace {

// Makes a non-null handle from a plain number. It points to no object, so it suits only requests
// that are refused or that merely test the handle for null.
template <typename Handle>
Handle FakeHandle(std::uintptr_t value) {
  return reinterpret_cast<Handle>(value);
}

// Gives the text of the exception from Initialize, so that a refusal can be compared as a string.
std::string InitializeError(const OpenClInitializationOptions& options) {
  return orvane::testing::ErrorOf([&options] { ComputeHub::Instance().Initialize(options); });
}

// The hub is one object for the whole process, so this test has to come before any that attempts
// initialisation. Handle getters return null at this stage, while Capabilities throws.
TEST(ComputeHubLifecycle, BeforeInitializationNothingIsThere) {
  auto& hub = ComputeHub::Instance();
  EXPECT_FALSE(hub.IsInitialized());
  EXPECT_FALSE(hub.InitializationAttempted());
  EXPECT_EQ(hub.LastInitializationError(), "");
  EXPECT_EQ(hub.Platform(), nullptr);
  EXPECT_EQ(hub.Device(), nullptr);
  EXPECT_EQ(hub.Context(), nullptr);
  EXPECT_EQ(hub.ProductQueue(), nullptr);
  EXPECT_EQ(hub.Queue(), nullptr);
  try {
    hub.Capabilities();
    FAIL() << "Capabilities() before initialisation must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[FATAL] ComputeHub: capabilities requested before initialization.");
  }
}

TEST(ComputeHubLifecycle, D3D11AndOpenGlTogetherAreRefusedFirst) {
  const std::string expected =
      "[FATAL] ComputeHub: D3D11 sharing and OpenGL sharing are mutually exclusive.";
  OpenClInitializationOptions with_context;
  with_context.d3d11_device = FakeHandle<ID3D11Device*>(0x30);
  with_context.gl_context = FakeHandle<HGLRC>(0x10);
  EXPECT_EQ(InitializeError(with_context), expected);
  // A refused request still counts as an attempt, although the hub stays uninitialised.
  EXPECT_TRUE(ComputeHub::Instance().InitializationAttempted());

  // Either OpenGL handle alone is enough to conflict with D3D11. TryInitialize reports the same
  // refusal as Initialize, by returning false and keeping the text.
  OpenClInitializationOptions with_device_context;
  with_device_context.d3d11_device = FakeHandle<ID3D11Device*>(0x30);
  with_device_context.gl_device_context = FakeHandle<HDC>(0x20);
  EXPECT_FALSE(ComputeHub::Instance().TryInitialize(with_device_context));
  EXPECT_EQ(ComputeHub::Instance().LastInitializationError(), expected);
  EXPECT_FALSE(ComputeHub::Instance().IsInitialized());
}

TEST(ComputeHubLifecycle, SharingRequestsFailOnThisPlatform) {
  OpenClInitializationOptions d3d11;
  d3d11.d3d11_device = FakeHandle<ID3D11Device*>(0x30);
  // Naming the CPU device lifts the GPU requirement of default options, so the missing sharing
  // support is what the error reports.
  d3d11.preferred_device = "pthread";
  EXPECT_EQ(InitializeError(d3d11),
            "[FATAL] ComputeHub: no usable OpenCL device supports D3D11 sharing.");

  const std::string gl_error =
      "[FATAL] ComputeHub: no usable OpenCL device supports OpenGL sharing.";
  OpenClInitializationOptions gl;
  gl.preferred_device = "pthread";
  gl.gl_context = FakeHandle<HGLRC>(0x10);
  gl.gl_device_context = FakeHandle<HDC>(0x20);
  EXPECT_EQ(InitializeError(gl), gl_error);
  // With the context gone, the device context alone still counts as an OpenGL sharing request on
  // an uninitialised hub.
  gl.gl_context = nullptr;
  EXPECT_EQ(InitializeError(gl), gl_error);
  EXPECT_FALSE(ComputeHub::Instance().IsInitialized());
}

TEST(ComputeHubLifecycle, DefaultOptionsNeedAGpuAndListTheDevices) {
  const auto devices = test::DriverDevices();
  ASSERT_EQ(devices.size(), 1u);
  auto& hub = ComputeHub::Instance();
  EXPECT_FALSE(hub.TryInitialize({}));
  // With one device the list has a single entry, vendor and name separated by a space, after the
  // line break and dash.
  EXPECT_EQ(hub.LastInitializationError(),
            "[FATAL] ComputeHub: no usable OpenCL GPU device was found. Available devices:\n  - " +
                devices[0].vendor + " " + devices[0].name);
  EXPECT_FALSE(hub.IsInitialized());
  EXPECT_EQ(hub.Context(), nullptr);
}

// Succeeds after the refusals above, which shows that a failed attempt does not block a later one.
// The upper-case preference also shows that matching ignores case.
TEST(ComputeHubLifecycle, APreferredCpuDeviceInitialises) {
  const auto devices = test::DriverDevices();
  ASSERT_EQ(devices.size(), 1u);
  auto& hub = ComputeHub::Instance();
  OpenClInitializationOptions options;
  options.preferred_device = "PTHREAD";
  ASSERT_TRUE(hub.TryInitialize(options)) << hub.LastInitializationError();

  EXPECT_TRUE(hub.IsInitialized());
  // Success clears the error text left by the earlier failed attempts.
  EXPECT_EQ(hub.LastInitializationError(), "");
  EXPECT_EQ(hub.Platform(), devices[0].platform);
  EXPECT_EQ(hub.Device(), devices[0].device);
  EXPECT_NE(hub.Context(), nullptr);
  EXPECT_NE(hub.ProductQueue(), nullptr);
  // With no override or thread scope active, the current queue is the product queue.
  EXPECT_EQ(hub.Queue(), hub.ProductQueue());
  EXPECT_FALSE(hub.D3D11SharingEnabled());
  EXPECT_FALSE(hub.GLSharingEnabled());

  const auto& caps = hub.Capabilities();
  EXPECT_EQ(caps.device_name, devices[0].name);
  EXPECT_EQ(caps.vendor, devices[0].vendor);
  EXPECT_EQ(caps.max_compute_units, devices[0].compute_units);
  EXPECT_EQ(caps.global_mem_size, devices[0].global_mem_size);
  // The type is a bit field, so the CPU bit is tested instead of comparing the whole value.
  EXPECT_TRUE(caps.device_type & CL_DEVICE_TYPE_CPU);
  EXPECT_TRUE(caps.available);
  EXPECT_TRUE(caps.compiler_available);
  EXPECT_FALSE(caps.driver_version.empty());
  EXPECT_EQ(caps.device_version.rfind("OpenCL ", 0), 0u);
  EXPECT_TRUE(caps.SupportsExtension("cl_khr_global_int32_base_atomics")) << caps.extensions;
  // Has to stop the test on failure, since the next line reads element 0 of the sizes.
  ASSERT_GE(caps.max_work_item_dimensions, 1u);
  EXPECT_GT(caps.max_work_item_sizes[0], 0u);
  EXPECT_GT(caps.max_work_group_size, 0u);

  cl_command_queue_properties properties = 0;
  ASSERT_EQ(clGetCommandQueueInfo(hub.ProductQueue(), CL_QUEUE_PROPERTIES, sizeof(properties),
                                  &properties, nullptr),
            CL_SUCCESS);
  // Profiling is enabled on the product queue itself, without installing an override.
  EXPECT_TRUE(properties & CL_QUEUE_PROFILING_ENABLE);
}

// Continues with the hub initialised by the previous test, and needs it.
TEST(ComputeHubLifecycle, LaterRequestsAreCheckedOnlyForSharing) {
  auto& hub = ComputeHub::Instance();
  ASSERT_TRUE(hub.IsInitialized());
  const cl_context context = hub.Context();

  OpenClInitializationOptions other_device;
  // An unknown device name is accepted now because the device choice is already settled; before
  // initialisation, the preference took part in choosing it.
  other_device.preferred_device = "no such device";
  EXPECT_NO_THROW(hub.Initialize(other_device));
  EXPECT_NO_THROW(hub.Initialize({}));

  OpenClInitializationOptions d3d11;
  d3d11.d3d11_device = FakeHandle<ID3D11Device*>(0x30);
  EXPECT_EQ(InitializeError(d3d11),
            "[FATAL] ComputeHub: OpenCL was already initialized without D3D11 sharing.");

  OpenClInitializationOptions gl;
  gl.gl_context = FakeHandle<HGLRC>(0x10);
  // A refusal at this stage returns false and records its text, but leaves the hub initialised and
  // usable.
  EXPECT_FALSE(hub.TryInitialize(gl));
  EXPECT_EQ(hub.LastInitializationError(),
            "[FATAL] ComputeHub: OpenCL was already initialized without OpenGL sharing.");

  // A device context alone asks for no OpenGL sharing check on an initialised hub.
  OpenClInitializationOptions device_context_only;
  device_context_only.gl_device_context = FakeHandle<HDC>(0x20);
  EXPECT_TRUE(hub.TryInitialize(device_context_only));

  EXPECT_TRUE(hub.IsInitialized());
  // The same context handle after accepted and refused requests shows that none of them rebuilt
  // it, so programs and queues made on it remain valid.
  EXPECT_EQ(hub.Context(), context);
}

}  // namespace
}  // namespace orvane
