# Process entry, configuration and logging of the service.
add_library(cortex_host STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/config.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/environment.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fd_output.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/log_file.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/log_filter.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/log_line.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/log_pipeline.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/logging.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/logging_bridges.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/logging_capture.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/server_thread.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/startup_error.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unicode_text.cpp)
target_include_directories(cortex_host PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(cortex_host
  PUBLIC spdlog::spdlog orvane_platform Threads::Threads
  PRIVATE PkgConfig::GRPCPP protobuf::libprotobuf orvane_warnings)

# Start-up sequence: the one place that knows every shared object of the service. Areas that
# add objects to start-up link their libraries into it from their own fragments.
add_library(cortex_bootstrap STATIC ${CMAKE_CURRENT_SOURCE_DIR}/bootstrap.cpp)
target_link_libraries(cortex_bootstrap PUBLIC cortex_host PRIVATE orvane_warnings)

add_executable(orvane_cortex ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(orvane_cortex PRIVATE cortex_bootstrap orvane_warnings)
# Exported symbols give the optional start-up backtrace function names.
set_target_properties(orvane_cortex PROPERTIES ENABLE_EXPORTS ON)

set(host_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/host)
orvane_add_gtest(cortex_host_config_test LABEL cortex
  SOURCES ${host_tests}/config_env_test.cpp ${host_tests}/config_args_test.cpp
          ${host_tests}/config_values_test.cpp
  LIBS cortex_host
  TIMEOUT 60)
orvane_add_gtest(cortex_host_startup_test LABEL cortex
  SOURCES ${host_tests}/startup_error_test.cpp ${host_tests}/server_thread_test.cpp
  LIBS cortex_host
  TIMEOUT 60)
orvane_add_gtest(cortex_host_logging_test LABEL cortex
  SOURCES ${host_tests}/log_filter_test.cpp ${host_tests}/log_line_test.cpp
          ${host_tests}/log_file_test.cpp ${host_tests}/log_pipeline_test.cpp
          ${host_tests}/logging_global_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/embedding/temp_dir.cpp
  LIBS cortex_host PkgConfig::GRPCPP protobuf::libprotobuf
  TIMEOUT 120)
orvane_add_gtest(cortex_host_process_test LABEL cortex
  SOURCES ${host_tests}/orvane_cortex_process_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/embedding/temp_dir.cpp
  LIBS orvane_test_process
  TIMEOUT 120)
if(TARGET cortex_host_process_test)
  add_dependencies(cortex_host_process_test orvane_cortex)
  target_compile_definitions(cortex_host_process_test PRIVATE
    ORVANE_CORTEX_BINARY="$<TARGET_FILE:orvane_cortex>"
    ORVANE_TEST_SCRATCH="${CMAKE_CURRENT_BINARY_DIR}/host_process_scratch")
endif()
