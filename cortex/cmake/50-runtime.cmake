# The asynchronous runtime (io_context workers, blocking pool, channels, poisonable lock,
# wiping secret buffer), the credential vault, the cancellation registry, the capability list,
# the image-analysis provider interface with the mock provider, and the AI runtime handlers.
add_library(cortex_runtime STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/blocking_pool.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/periodic.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/runtime.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/secret_buffer.cpp)
target_include_directories(cortex_runtime PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(cortex_runtime PUBLIC orvane_asio PRIVATE OpenSSL::Crypto orvane_warnings)

add_library(cortex_ai_runtime STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/service/cancellation_registry.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/capabilities.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/credential_vault.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/image_analysis_provider.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/mock_provider.cpp)
target_include_directories(cortex_ai_runtime PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(cortex_ai_runtime
  PUBLIC cortex_runtime cortex_host orvane_proto
  PRIVATE OpenSSL::Crypto orvane_warnings)

# Start-up assembly: the lazily prepared semantic engine, the engine sweeper and the order in
# which the shared objects are built before the server runs.
add_library(cortex_assembly STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/engine_sweeper.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/service_assembly.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/lazy_semantic_engine.cpp)
target_link_libraries(cortex_assembly
  PUBLIC cortex_ai_runtime cortex_semantic cortex_clip cortex_host
  PRIVATE orvane_warnings)

# The AI runtime handlers are mounted by the server's route table and built with it; start-up
# hands the server the objects it assembled.
target_sources(cortex_server PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/server/ai_runtime.cpp)
target_link_libraries(cortex_server PUBLIC cortex_assembly)
target_link_libraries(cortex_bootstrap PRIVATE cortex_assembly)

set(_runtime_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/runtime)
orvane_add_gtest(cortex_runtime_test LABEL cortex
  SOURCES ${_runtime_tests}/blocking_pool_test.cpp
          ${_runtime_tests}/channels_test.cpp
          ${_runtime_tests}/periodic_test.cpp
          ${_runtime_tests}/poisonable_mutex_test.cpp
          ${_runtime_tests}/secret_buffer_test.cpp
  LIBS cortex_runtime
  TIMEOUT 60)
orvane_add_gtest(cortex_ai_runtime_test LABEL cortex
  SOURCES ${_runtime_tests}/credential_vault_test.cpp
          ${_runtime_tests}/cancellation_registry_test.cpp
          ${_runtime_tests}/capabilities_test.cpp
          ${_runtime_tests}/mock_provider_test.cpp
  LIBS cortex_ai_runtime
  TIMEOUT 60)
orvane_add_gtest(cortex_ai_runtime_handlers_test LABEL cortex
  SOURCES ${_runtime_tests}/ai_runtime_handlers_test.cpp
  LIBS cortex_server
  TIMEOUT 60)
orvane_add_gtest(cortex_assembly_test LABEL cortex
  SOURCES ${_runtime_tests}/lazy_semantic_engine_test.cpp
          ${_runtime_tests}/engine_sweeper_test.cpp
          ${_runtime_tests}/service_assembly_test.cpp
          ${_runtime_tests}/counting_engine.h
  LIBS cortex_assembly
  TIMEOUT 60)
# The real program on a loopback port, called over gRPC.
orvane_add_gtest(cortex_ai_runtime_grpc_test LABEL cortex
  SOURCES ${_runtime_tests}/ai_runtime_grpc_test.cpp
  LIBS orvane_proto orvane_test_process
  TIMEOUT 120)
if(TARGET cortex_ai_runtime_grpc_test)
  add_dependencies(cortex_ai_runtime_grpc_test orvane_cortex)
  target_compile_definitions(cortex_ai_runtime_grpc_test PRIVATE
    ORVANE_CORTEX_BINARY="$<TARGET_FILE:orvane_cortex>"
    ORVANE_TEST_SCRATCH="${CMAKE_CURRENT_BINARY_DIR}/ai_runtime_grpc_scratch")
endif()
