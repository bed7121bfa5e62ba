# The program store builds the kernel sources under opencl/kernels (the build source root);
# a build step mirrors them into <runtime dir>/opencl with their checksum list, where the
# store finds them beside the executable.
set(ORVANE_OPENCL_SOURCE_ROOT ${CMAKE_CURRENT_SOURCE_DIR}/kernels)
set(ORVANE_OPENCL_DEPLOY_DIR ${ORVANE_RUNTIME_DIR}/opencl)

file(GLOB_RECURSE opencl_kernel_files CONFIGURE_DEPENDS ${ORVANE_OPENCL_SOURCE_ROOT}/*)
add_custom_command(
  OUTPUT ${ORVANE_OPENCL_DEPLOY_DIR}/runtime-assets.sha256
  COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${ORVANE_OPENCL_SOURCE_ROOT} -DDEST=${ORVANE_OPENCL_DEPLOY_DIR}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/DeployOpenClKernels.cmake
  DEPENDS ${opencl_kernel_files} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/DeployOpenClKernels.cmake
  COMMENT "Deploying OpenCL kernel sources to ${ORVANE_OPENCL_DEPLOY_DIR}"
  VERBATIM)
add_custom_target(opencl_kernels ALL DEPENDS ${ORVANE_OPENCL_DEPLOY_DIR}/runtime-assets.sha256)

add_library(ShaderForge SHARED
  shader_forge/builtin_program_manifests.cpp
  shader_forge/opencl_kernel_cache.cpp
  shader_forge/opencl_program_registry.cpp
  shader_forge/opencl_runtime.cpp
  shader_forge/opencl_source_paths.cpp
  shader_forge/shader_forge.cpp
  shader_forge/shader_forge_build.cpp)
target_include_directories(ShaderForge PUBLIC ${ORVANE_OPENCL_INCLUDE_DIR})
target_compile_definitions(ShaderForge PRIVATE
  ORVANE_SHADERFORGE_BUILDING
  ORVANE_OPENCL_SOURCE_ROOT="${ORVANE_OPENCL_SOURCE_ROOT}")
target_link_libraries(ShaderForge
  PUBLIC ComputeHub
  PRIVATE orvane_platform utf8cpp orvane_warnings)
orvane_hidden_visibility(ShaderForge)
add_dependencies(ShaderForge opencl_kernels)
orvane_install_library(ShaderForge)
# The deployed tree with its checksum list, beside the programs as in the runtime folder.
install(DIRECTORY ${ORVANE_OPENCL_DEPLOY_DIR}/ DESTINATION ${CMAKE_INSTALL_BINDIR}/opencl
  FILE_PERMISSIONS ${ORVANE_INSTALL_FILE_PERMISSIONS} DIRECTORY_PERMISSIONS ${ORVANE_INSTALL_DIRECTORY_PERMISSIONS})
