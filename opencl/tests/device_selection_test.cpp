// Device ranking, name matching and selection over synthetic device records.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "device_enumeration.h"
#include "device_selection.h"
#include "orvane/testing/error_of.h"
#include "orvane/testing/scoped_env.h"

namespace orvane::detail {
namespace {

// Checks how a device is picked, using hand-built records instead of a driver's answers. Device()
// makes a record, and Selected() and SelectionError() run SelectOpenClDevice() over a list and
// reduce the outcome to a device name or an error text, so the tests compare plain strings.
// Ranking, name matching and list formatting are also tested on their own. Tests that go through
// selection use the DeviceSelection fixture, because the variable named by
// kPreferredDeviceVariable can change the result.
constexpr std::uint64_t kGpu = CL_DEVICE_TYPE_GPU;
constexpr std::uint64_t kCpu = CL_DEVICE_TYPE_CPU;
constexpr std::uint64_t kAccelerator = CL_DEVICE_TYPE_ACCELERATOR;

// The platform keeps its default, which the sharing test relies on. The usable flag drives only
// available; a device without a compiler is made by clearing compiler_available afterwards.
OpenClDeviceRecord Device(std::string vendor, std::string name, std::uint64_t type,
                          std::uint64_t memory, std::uint32_t units, bool usable = true) {
  OpenClDeviceRecord record;
  record.capabilities.vendor = std::move(vendor);
  record.capabilities.device_name = std::move(name);
  record.capabilities.device_type = type;
  record.capabilities.global_mem_size = memory;
  record.capabilities.max_compute_units = units;
  record.capabilities.available = usable;
  record.capabilities.compiler_available = true;
  return record;
}

std::string SelectionError(const OpenClDeviceRecords& records,
                           const OpenClInitializationOptions& options = {}) {
  return orvane::testing::ErrorOf([&] { SelectOpenClDevice(records, options); });
}

// The name stands for the whole record, so devices in one list need distinct names. An exception
// from selection passes through to the test.
std::string Selected(const OpenClDeviceRecords& records,
                     const OpenClInitializationOptions& options = {}) {
  return SelectOpenClDevice(records, options).capabilities.device_name;
}

// Each test starts without the environment preference; the ones that need it set it.
class DeviceSelection : public ::testing::Test {
 protected:
  // A fixture member is built before the test body and destroyed after it, so a ScopedEnv declared
  // inside a test nests within this one.
  const orvane::testing::ScopedEnv no_preference_{kPreferredDeviceVariable, std::nullopt};
};

// In the rows decided by type or memory the loser has the higher values in the later criteria, so
// comparing in the wrong order would flip the result.
TEST(DeviceRanking, ComparesTypeThenMemoryThenComputeUnits) {
  struct Case {
    const char* what;
    OpenClDeviceRecord challenger;
    OpenClDeviceRecord best;
    bool better;
  };
  // The order of types is not the numeric order of the OpenCL bits: in "highest bit decides" a
  // record with the CPU and GPU bits (2 | 4 = 6) beats an accelerator (8). The last row demands a
  // strict comparison, in which a record does not beat its equal.
  const Case cases[] = {
      {"gpu beats cpu with more of everything", Device("v", "a", kGpu, 1, 1),
       Device("v", "b", kCpu, 9, 9), true},
      {"accelerator beats cpu", Device("v", "a", kAccelerator, 1, 1), Device("v", "b", kCpu, 9, 9),
       true},
      {"cpu beats untyped", Device("v", "a", kCpu, 1, 1), Device("v", "b", 0, 9, 9), true},
      {"highest bit decides", Device("v", "a", kCpu | kGpu, 1, 1),
       Device("v", "b", kAccelerator, 9, 9), true},
      {"more memory", Device("v", "a", kGpu, 2, 1), Device("v", "b", kGpu, 1, 9), true},
      {"less memory", Device("v", "a", kGpu, 1, 9), Device("v", "b", kGpu, 2, 1), false},
      {"more units on equal memory", Device("v", "a", kGpu, 2, 5), Device("v", "b", kGpu, 2, 4),
       true},
      {"equal is not better", Device("v", "a", kGpu, 2, 4), Device("v", "b", kGpu, 2, 4), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBetterDevice(c.challenger, c.best), c.better) << c.what;
  }
}

TEST(DeviceNameMatch, IgnoresCaseAndSpansVendorAndName) {
  // The text searched is vendor, one space, name: "NVIDIA Corporation GeForce RTX 4090".
  const auto record = Device("NVIDIA Corporation", "GeForce RTX 4090", kGpu, 1, 1);
  struct Case {
    const char* name;
    bool matches;
  };
  // The empty name needs a rule of its own: a plain substring search would find it at position 0
  // of any text, yet it must match nothing.
  const Case cases[] = {
      {"rtx 4090", true},
      {"nvidia", true},
      {"corporation geforce", true},  // across the joining space
      {"NVIDIA CORPORATION GEFORCE RTX 4090", true},
      {"NVIDIA Corporation GeForce RTX 4090 Ti", false},  // longer than the haystack
      {"radeon", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesPreferredDevice(record, c.name), c.matches) << c.name;
  }
}

TEST(DeviceList, ListsEveryRecordAndMarksUnusableOnes) {
  OpenClDeviceRecords records = {Device("Acme", "Fast GPU", kGpu, 1, 1),
                                 Device("Acme", "Old GPU", kGpu, 1, 1, false),
                                 Device("Other", "CPU", kCpu, 1, 1)};
  // The second record is unusable because it is not available, this one because it has no
  // compiler. Both get the same mark.
  records[2].capabilities.compiler_available = false;
  // Each entry begins with its own line break, so the list can be appended straight after
  // "Available devices:" and an empty list adds nothing.
  EXPECT_EQ(FormatAvailableDevices(records),
            "\n  - Acme Fast GPU\n  - Acme Old GPU (unusable)\n  - Other CPU (unusable)");
  EXPECT_EQ(FormatAvailableDevices({}), "");
}

TEST_F(DeviceSelection, BreaksTiesByComputeUnitsThenEnumerationOrder) {
  EXPECT_EQ(Selected({Device("v", "first", kGpu, 8, 10), Device("v", "second", kGpu, 8, 20)}),
            "second");
  // All three rank equal, so none displaces the earliest one.
  EXPECT_EQ(Selected({Device("v", "first", kGpu, 8, 10), Device("v", "second", kGpu, 8, 10),
                      Device("v", "third", kGpu, 8, 10)}),
            "first");
  // Memory is compared before compute units: 8 against 4 settles it, although the loser has 99
  // units against 1.
  EXPECT_EQ(Selected({Device("v", "small", kGpu, 4, 99), Device("v", "large", kGpu, 8, 1)}),
            "large");
}

TEST_F(DeviceSelection, WithoutPreferenceOnlyGpusQualify) {
  // The GPU would win this list on type rank alone. The next list is the stricter check: a usable
  // CPU is not taken as a fallback when the only GPU is unusable.
  EXPECT_EQ(Selected({Device("v", "cpu", kCpu, 64, 64), Device("v", "gpu", kGpu, 1, 1)}), "gpu");
  const OpenClDeviceRecords cpu_only = {Device("Intel", "Core", kCpu, 64, 64),
                                        Device("Acme", "Broken", kGpu, 64, 64, false)};
  EXPECT_EQ(SelectionError(cpu_only),
            "[FATAL] ComputeHub: no usable OpenCL GPU device was found. Available devices:\n"
            "  - Intel Core\n  - Acme Broken (unusable)");
}

TEST_F(DeviceSelection, PreferenceSelectsAmongMatchesOfAnyType) {
  const OpenClDeviceRecords records = {Device("Acme", "gpu", kGpu, 64, 64),
                                       Device("Acme", "cpu-small", kCpu, 1, 1),
                                       Device("Acme", "cpu-large", kCpu, 2, 1)};
  OpenClInitializationOptions options;
  options.preferred_device = "CPU";
  // The preference leaves the two CPU devices, so the higher-ranked GPU is out, and memory 2 then
  // beats memory 1. Without a preference neither CPU would qualify.
  EXPECT_EQ(Selected(records, options), "cpu-large");
  options.preferred_device = "acme";  // matches all: ranking decides
  EXPECT_EQ(Selected(records, options), "gpu");
}

TEST_F(DeviceSelection, UnmatchedPreferenceNamesItAsGivenAndListsDevices) {
  const OpenClDeviceRecords records = {Device("Acme", "GPU", kGpu, 1, 1),
                                       Device("Acme", "Spare", kGpu, 1, 1, false)};
  OpenClInitializationOptions options;
  options.preferred_device = "Spare";  // matches only an unusable device
  // The message quotes the preference with the caller's capitals, although matching ignores case.
  // The list still shows the unusable device, which tells the user why the name did not count.
  EXPECT_EQ(
      SelectionError(records, options),
      "[FATAL] ComputeHub: preferred OpenCL device 'Spare' was not found among usable devices. "
      "Available devices:\n  - Acme GPU\n  - Acme Spare (unusable)");
}

TEST_F(DeviceSelection, UnusableDevicesAreNeverChosen) {
  // Both unusable devices outrank "ok" with 99 against 1, so usability has to be settled before
  // ranking.
  auto no_compiler = Device("v", "no-compiler", kGpu, 99, 99);
  no_compiler.capabilities.compiler_available = false;
  EXPECT_EQ(Selected({no_compiler, Device("v", "gone", kGpu, 99, 99, false),
                      Device("v", "ok", kGpu, 1, 1)}),
            "ok");
  // With no usable device at all the error is a different one, without a device list. The message
  // about a missing GPU needs at least one usable device of another type, as in the CPU-only list
  // above.
  EXPECT_EQ(SelectionError({no_compiler, Device("v", "gone", kGpu, 99, 99, false)}),
            "[FATAL] ComputeHub: OpenCL devices exist, but none are usable.");
}

TEST_F(DeviceSelection, EnvironmentPreferenceAppliesWhenTheCallerStatesNone) {
  const OpenClDeviceRecords records = {Device("Acme", "gpu", kGpu, 64, 64),
                                       Device("Acme", "cpu", kCpu, 1, 1)};
  // Set to an empty string is not the same as unset in the environment, but both must mean that no
  // preference was stated.
  const orvane::testing::ScopedEnv empty(kPreferredDeviceVariable, "");
  EXPECT_EQ(Selected(records), "gpu");  // empty counts as unset
  EXPECT_EQ(PreferredDeviceName({}), std::nullopt);

  // Declared while the empty value is still in scope, so it replaces that value and is destroyed
  // first.
  const orvane::testing::ScopedEnv cpu(kPreferredDeviceVariable, "CPU");
  EXPECT_EQ(Selected(records), "cpu");
  OpenClInitializationOptions options;
  options.preferred_device = "";  // an empty preference defers to the environment
  EXPECT_EQ(Selected(records, options), "cpu");
  // The variable still says CPU, so the GPU can only win here if the caller's preference goes
  // first.
  options.preferred_device = "gpu";
  EXPECT_EQ(Selected(records, options), "gpu");
  EXPECT_EQ(PreferredDeviceName(options), "gpu");
}

TEST_F(DeviceSelection, SharingRequestsNameTheSharingThatFailed) {
  const OpenClDeviceRecords records = {Device("Acme", "gpu", kGpu, 64, 64)};
  // Makes a non-null handle from a plain number; the first argument supplies only its type. The
  // values point to no real object, so nothing may dereference them.
  const auto fake = [](auto handle_type, std::uintptr_t value) {
    return reinterpret_cast<decltype(handle_type)>(value);
  };
  const std::string gl_error =
      "[FATAL] ComputeHub: no usable OpenCL device supports OpenGL sharing.";

  OpenClInitializationOptions device_context_only;
  device_context_only.gl_device_context = fake(HDC{}, 0x20);
  // The same list without a sharing request would yield "gpu", so this error comes from the
  // request alone. A device context without a GL context already counts as one.
  EXPECT_EQ(SelectionError(records, device_context_only), gl_error);

  OpenClInitializationOptions gl;  // a device without a platform cannot share
  gl.gl_context = fake(HGLRC{}, 0x10);
  gl.gl_device_context = fake(HDC{}, 0x20);
  EXPECT_EQ(SelectionError(records, gl), gl_error);

  OpenClInitializationOptions gl_context_only;
  gl_context_only.gl_context = fake(HGLRC{}, 0x10);
  EXPECT_EQ(SelectionError(records, gl_context_only), gl_error);

  OpenClInitializationOptions d3d11;
  // The cast gives the null pointer a type, from which the lambda deduces ID3D11Device*.
  d3d11.d3d11_device = fake(static_cast<ID3D11Device*>(nullptr), 0x30);
  EXPECT_EQ(SelectionError(records, d3d11),
            "[FATAL] ComputeHub: no usable OpenCL device supports D3D11 sharing.");
}

TEST(DeviceCapabilities, SupportsExtensionMatchesWholeTokensOnly) {
  OpenClDeviceCapabilities caps;
  struct Case {
    const char* extensions;
    const char* name;
    bool supported;
  };
  // In "cl_khr_fp64_extra cl_khr_fp64" the name first turns up at position 0, inside the longer
  // token. Stopping there would give false; the search has to go on to the whole token at position
  // 18.
  const Case cases[] = {
      {"cl_khr_fp64 cl_khr_icd", "cl_khr_icd", true},
      {"cl_khr_fp64 cl_khr_icd", "cl_khr_fp64", true},
      {"cl_khr_fp64_extra cl_khr_icd", "cl_khr_fp64", false},  // only the start of a longer token
      {"cl_khr_fp64_extra cl_khr_fp64", "cl_khr_fp64", true},  // whole token further on
      {"xcl_khr_icd", "cl_khr_icd", false},
      {"cl_khr_icd\tcl_khr_fp16", "cl_khr_icd", false},  // only spaces separate tokens
      {"cl_khr_icd", "", false},
      {"", "cl_khr_icd", false},
  };
  for (const auto& c : cases) {
    caps.extensions = c.extensions;
    EXPECT_EQ(caps.SupportsExtension(c.name), c.supported) << c.extensions << " / " << c.name;
  }
}

TEST(DeviceCapabilities, DriverTextsLoseExactlyOneTrailingNul) {
  // The explicit length keeps the NUL in the string: seven letters plus one make 8. Without it the
  // constructor would stop at the first NUL and there would be nothing to drop.
  EXPECT_EQ(DropTrailingNul(std::string("pthread\0", 8)), "pthread");
  // Of two trailing NULs one stays, so the length goes from 9 to 8.
  EXPECT_EQ(DropTrailingNul(std::string("pthread\0\0", 9)), std::string("pthread\0", 8));
  EXPECT_EQ(DropTrailingNul("pthread"), "pthread");
  EXPECT_EQ(DropTrailingNul(""), "");
}

TEST(DeviceCapabilities, DefaultsAreEmptyAndCopiesAreMemberWise) {
  const OpenClDeviceCapabilities empty;
  EXPECT_TRUE(empty.device_name.empty());
  EXPECT_EQ(empty.device_type, 0u);
  EXPECT_EQ(empty.max_work_item_sizes[2], 0u);
  EXPECT_FALSE(empty.available || empty.compiler_available || empty.image_support);

  OpenClDeviceCapabilities caps;
  caps.device_name = "gpu";
  caps.max_work_item_sizes = {1, 2, 3};
  caps.extensions = "cl_khr_icd";
  OpenClDeviceCapabilities copy(caps);
  OpenClDeviceCapabilities assigned;
  assigned = caps;
  EXPECT_EQ(copy.device_name, "gpu");
  EXPECT_EQ(assigned.max_work_item_sizes[1], 2u);
  EXPECT_TRUE(assigned.SupportsExtension("cl_khr_icd"));
}

}  // namespace
}  // namespace orvane::detail
