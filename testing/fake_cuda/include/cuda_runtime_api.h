/*
 * Declares the slice of the CUDA runtime interface that host code and kernels compile against:
 * error codes, opaque stream and event handles, vector types and C-linkage entry points. Functions
 * that return cudaError_t report failure through that code and hand results back through pointer
 * arguments. Memory, streams and events come from allocate or create calls and go back through the
 * matching free or destroy call. A kernel is identified by its host address, both when it is
 * launched and when its attributes are read or set.
 */
#pragma once

// The CUDA runtime API as this project's code uses it, declared for the test-only runtime that
// runs kernels on the CPU. Written from the runtime API's documentation: names, argument
// orders and documented values match, so host code compiles unchanged against either runtime.
#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
// Keeps the runtime's functions and thread-index variables exported even when a shared library is
// built with hidden visibility by default.
#define ORVANE_FAKE_CUDA_API __attribute__((visibility("default")))
#else
#define ORVANE_FAKE_CUDA_API
#endif

// Success must stay 0: the runtime tests results with "if (cudaError_t e = ...)", which treats
// every non-zero code as a failure.
enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorCudartUnloading = 4,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidPitchValue = 12,
  cudaErrorInvalidSymbol = 13,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInsufficientDriver = 35,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorLaunchTimeout = 702,
  cudaErrorLaunchFailure = 719,
  cudaErrorNotSupported = 801,
  cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

// CallRecord starts with cudaMemcpyDefault, so that value in a record does not by itself prove
// that a copy was made.
enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

// Only the dynamic shared memory limit has an effect in cudaFuncSetAttribute; the carveout
// preference is accepted and ignored.
enum cudaFuncAttribute {
  cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
  cudaFuncAttributePreferredSharedMemoryCarveout = 9,
};

// cudaDeviceGetAttribute has a case for each of these; an enumerator added here without one there
// yields cudaErrorInvalidValue.
enum cudaDeviceAttr {
  cudaDevAttrMaxThreadsPerBlock = 1,
  cudaDevAttrMaxSharedMemoryPerBlock = 8,
  cudaDevAttrWarpSize = 10,
  cudaDevAttrMultiProcessorCount = 16,
  cudaDevAttrComputeCapabilityMajor = 75,
  cudaDevAttrComputeCapabilityMinor = 76,
  cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
};

// Left incomplete here, so callers can hold and pass handles but not look inside them, and a
// stream cannot be passed where an event is expected.
struct CUstream_st;
struct CUevent_st;
typedef struct CUstream_st* cudaStream_t;
typedef struct CUevent_st* cudaEvent_t;
typedef void (*cudaHostFn_t)(void* user_data);

// Special handles are small integers cast to the pointer type, not addresses of stream objects, so
// they must be compared and never dereferenced.
#define cudaStreamLegacy ((cudaStream_t)0x1)
#define cudaStreamPerThread ((cudaStream_t)0x2)
#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01
#define cudaEventDefault 0x00
#define cudaEventBlockingSync 0x01
#define cudaEventDisableTiming 0x02
#define cudaHostAllocDefault 0x00

struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  // Missing extents default to 1, so dim3(256) means 256 x 1 x 1 and a plain integer converts
  // implicitly. An empty extent has to be written out, as CallRecord does with {0, 0, 0}.
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};

struct int2 {
  int x, y;
};
// The alignments follow CUDA's vector types, so structs and buffers shared with kernels keep their
// layout: float2 aligns to 8 and float4 to 16, while float3 stays at 12 bytes with the alignment
// of a float.
struct alignas(8) float2 {
  float x, y;
};
struct float3 {
  float x, y, z;
};
struct alignas(16) float4 {
  float x, y, z, w;
};
struct alignas(16) int4 {
  int x, y, z, w;
};
struct uchar4 {
  unsigned char x, y, z, w;
};

inline constexpr int2 make_int2(int x, int y) { return int2{x, y}; }
inline constexpr float2 make_float2(float x, float y) { return float2{x, y}; }
inline constexpr float3 make_float3(float x, float y, float z) { return float3{x, y, z}; }
inline constexpr float4 make_float4(float x, float y, float z, float w) { return float4{x, y, z, w}; }
inline constexpr uchar4 make_uchar4(unsigned char x, unsigned char y, unsigned char z, unsigned char w) {
  return uchar4{x, y, z, w};
}

// A plain aggregate, so cudaFuncAttributes{} zeroes every field; cudaFuncGetAttributes starts from
// that and fills in just some of them.
struct cudaFuncAttributes {
  size_t sharedSizeBytes;
  size_t constSizeBytes;
  size_t localSizeBytes;
  int maxThreadsPerBlock;
  int numRegs;
  int ptxVersion;
  int binaryVersion;
  int cacheModeCA;
  // In bytes: 49152 until cudaFuncSetAttribute changes the kernel's limit, unless a test has
  // overridden the kernel's attributes.
  int maxDynamicSharedSizeBytes;
  int preferredShmemCarveout;
};

extern "C" {
ORVANE_FAKE_CUDA_API const char* cudaGetErrorString(cudaError_t error);
ORVANE_FAKE_CUDA_API const char* cudaGetErrorName(cudaError_t error);
// Returns the last error and resets it to cudaSuccess, whereas cudaPeekAtLastError leaves it in
// place for the next query.
ORVANE_FAKE_CUDA_API cudaError_t cudaGetLastError(void);
ORVANE_FAKE_CUDA_API cudaError_t cudaPeekAtLastError(void);

ORVANE_FAKE_CUDA_API cudaError_t cudaGetDeviceCount(int* count);
ORVANE_FAKE_CUDA_API cudaError_t cudaGetDevice(int* device);
ORVANE_FAKE_CUDA_API cudaError_t cudaSetDevice(int device);
ORVANE_FAKE_CUDA_API cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device);
ORVANE_FAKE_CUDA_API cudaError_t cudaDeviceSynchronize(void);
ORVANE_FAKE_CUDA_API cudaError_t cudaDriverGetVersion(int* version);
ORVANE_FAKE_CUDA_API cudaError_t cudaRuntimeGetVersion(int* version);
ORVANE_FAKE_CUDA_API cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes);

ORVANE_FAKE_CUDA_API cudaError_t cudaMalloc(void** dev_ptr, size_t size);
// The width is in bytes, not elements, and rows must be stepped by the returned pitch: 100 floats
// need a width of 400, and the pitch may be larger.
ORVANE_FAKE_CUDA_API cudaError_t cudaMallocPitch(void** dev_ptr, size_t* pitch, size_t width, size_t height);
ORVANE_FAKE_CUDA_API cudaError_t cudaFree(void* dev_ptr);
ORVANE_FAKE_CUDA_API cudaError_t cudaMallocHost(void** ptr, size_t size);
ORVANE_FAKE_CUDA_API cudaError_t cudaHostAlloc(void** ptr, size_t size, unsigned int flags);
ORVANE_FAKE_CUDA_API cudaError_t cudaFreeHost(void* ptr);

ORVANE_FAKE_CUDA_API cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind);
ORVANE_FAKE_CUDA_API cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                                                 cudaStream_t stream);
// Each pitch is the byte distance between row starts in its own buffer, while width is the number
// of bytes copied per row, so width must not exceed either pitch.
ORVANE_FAKE_CUDA_API cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                                              size_t height, enum cudaMemcpyKind kind);
ORVANE_FAKE_CUDA_API cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch,
                                                   size_t width, size_t height, enum cudaMemcpyKind kind,
                                                   cudaStream_t stream);
ORVANE_FAKE_CUDA_API cudaError_t cudaMemset(void* dev_ptr, int value, size_t count);
ORVANE_FAKE_CUDA_API cudaError_t cudaMemsetAsync(void* dev_ptr, int value, size_t count, cudaStream_t stream);
ORVANE_FAKE_CUDA_API cudaError_t cudaMemset2D(void* dev_ptr, size_t pitch, int value, size_t width, size_t height);
ORVANE_FAKE_CUDA_API cudaError_t cudaMemset2DAsync(void* dev_ptr, size_t pitch, int value, size_t width, size_t height,
                                                   cudaStream_t stream);

ORVANE_FAKE_CUDA_API cudaError_t cudaStreamCreate(cudaStream_t* stream);
ORVANE_FAKE_CUDA_API cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
ORVANE_FAKE_CUDA_API cudaError_t cudaStreamDestroy(cudaStream_t stream);
ORVANE_FAKE_CUDA_API cudaError_t cudaStreamSynchronize(cudaStream_t stream);
ORVANE_FAKE_CUDA_API cudaError_t cudaStreamQuery(cudaStream_t stream);
ORVANE_FAKE_CUDA_API cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags);
ORVANE_FAKE_CUDA_API cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* user_data);

ORVANE_FAKE_CUDA_API cudaError_t cudaEventCreate(cudaEvent_t* event);
ORVANE_FAKE_CUDA_API cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
ORVANE_FAKE_CUDA_API cudaError_t cudaEventDestroy(cudaEvent_t event);
ORVANE_FAKE_CUDA_API cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream);
ORVANE_FAKE_CUDA_API cudaError_t cudaEventSynchronize(cudaEvent_t event);
ORVANE_FAKE_CUDA_API cudaError_t cudaEventQuery(cudaEvent_t event);
ORVANE_FAKE_CUDA_API cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);

// args holds one pointer per kernel parameter, in declaration order; the host twin reads args[I]
// as a pointer to the I-th parameter's type, so a wrong order or type is not detected. shared_mem
// is the dynamic shared memory per block, in bytes.
ORVANE_FAKE_CUDA_API cudaError_t cudaLaunchKernel(const void* func, dim3 grid_dim, dim3 block_dim, void** args,
                                                  size_t shared_mem, cudaStream_t stream);
ORVANE_FAKE_CUDA_API cudaError_t cudaFuncGetAttributes(struct cudaFuncAttributes* attr, const void* func);
ORVANE_FAKE_CUDA_API cudaError_t cudaFuncSetAttribute(const void* func, enum cudaFuncAttribute attr, int value);
}
