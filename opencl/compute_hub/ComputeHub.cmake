# Everything of the hub that holds no process-wide state (device records, capability queries,
# selection, sharing probes) is an object library, so tests can call it directly.
add_library(ComputeHubCore OBJECT
  compute_hub/command_queue_factory.cpp
  compute_hub/device_enumeration.cpp
  compute_hub/device_selection.cpp
  compute_hub/opencl_device_capabilities.cpp
  compute_hub/opencl_sharing.cpp)
target_include_directories(ComputeHubCore
  PUBLIC ${ORVANE_OPENCL_INCLUDE_DIR}
  INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/compute_hub)
target_compile_definitions(ComputeHubCore
  PUBLIC CL_TARGET_OPENCL_VERSION=120
  PRIVATE ORVANE_COMPUTEHUB_BUILDING)
target_link_libraries(ComputeHubCore PUBLIC OpenCL::OpenCL PRIVATE orvane_warnings)
orvane_hidden_visibility(ComputeHubCore)

add_library(ComputeHub SHARED
  compute_hub/compute_hub.cpp
  compute_hub/compute_hub_queues.cpp
  compute_hub/opencl_api_counters.cpp)
target_include_directories(ComputeHub PUBLIC ${ORVANE_OPENCL_INCLUDE_DIR})
target_compile_definitions(ComputeHub
  PUBLIC CL_TARGET_OPENCL_VERSION=120
  PRIVATE ORVANE_COMPUTEHUB_BUILDING)
target_link_libraries(ComputeHub
  PUBLIC OpenCL::OpenCL
  PRIVATE ComputeHubCore orvane_warnings)
orvane_hidden_visibility(ComputeHub)
# The one include tree holds the public headers of ShaderForge too.
orvane_install_library(ComputeHub HEADERS ${ORVANE_OPENCL_INCLUDE_DIR})
