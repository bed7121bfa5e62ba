# The semantic and model-manager gRPC services: their handlers, the raw image format, the
# image batch worker and the model manager's file work.
add_library(cortex_semantic_service STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/server/model_manager.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/server/semantic.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/server/semantic_results.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/image_batch_worker.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/rgba8_image.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tree_removal.cpp)
target_include_directories(cortex_semantic_service PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(cortex_semantic_service
  PUBLIC cortex_semantic cortex_runtime cortex_host orvane_proto
  PRIVATE utf8cpp fmt::fmt orvane_warnings)

# The catalogue the program serves sits alone in its library, so a program that defines its
# own (the test build below) never links the built-in one.
add_library(cortex_builtin_catalogue STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/service/builtin_profile_catalogue.cpp)
target_link_libraries(cortex_builtin_catalogue PUBLIC cortex_semantic PRIVATE orvane_warnings)

# The server's route table mounts both services.
target_sources(cortex_server PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/server/semantic_routes.cpp)
target_link_libraries(cortex_server PUBLIC cortex_semantic_service cortex_builtin_catalogue)

set(_semantic_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/semantic)
orvane_add_gtest(cortex_semantic_unit_test LABEL cortex
  SOURCES ${_semantic_tests}/rgba8_image_test.cpp
          ${_semantic_tests}/model_manager_test.cpp
          ${_semantic_tests}/tree_removal_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/embedding/temp_dir.cpp
  LIBS cortex_semantic_service
  TIMEOUT 60)
orvane_add_gtest(cortex_semantic_handlers_test LABEL cortex
  SOURCES ${_semantic_tests}/semantic_text_test.cpp
          ${_semantic_tests}/semantic_image_test.cpp
          ${_semantic_tests}/semantic_v2_test.cpp
  LIBS cortex_semantic_service
  TIMEOUT 60)
foreach(test cortex_semantic_unit_test cortex_semantic_handlers_test)
  if(TARGET ${test})
    target_include_directories(${test} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/embedding)
  endif()
endforeach()

# orvane_cortex_testcat: the service program with the test catalogue linked in, for the
# end-to-end tests and the README's runnable example. Built once every fragment has added
# its sources and libraries to orvane_cortex.
function(orvane_add_cortex_testcat)
  get_target_property(sources orvane_cortex SOURCES)
  get_target_property(libraries orvane_cortex LINK_LIBRARIES)
  set(testcat ${CMAKE_CURRENT_SOURCE_DIR}/tests/semantic/testcat)
  set(testcat_files
    ORVANE_TESTCAT_MODELS_DIR="${ORVANE_TEST_MODELS_DIR}"
    ORVANE_TESTCAT_TOKENIZER="${CMAKE_CURRENT_SOURCE_DIR}/tests/tokenizer/fixtures/clip_bpe.json")
  add_executable(orvane_cortex_testcat ${sources} ${testcat}/test_profile_catalogue.cpp)
  target_link_libraries(orvane_cortex_testcat PRIVATE ${libraries})
  target_include_directories(orvane_cortex_testcat PRIVATE ${testcat})
  target_compile_definitions(orvane_cortex_testcat PRIVATE ${testcat_files})
  set_target_properties(orvane_cortex_testcat PROPERTIES ENABLE_EXPORTS ON)
  if(NOT ORVANE_BUILD_TESTS)
    return()
  endif()

  set(e2e ${CMAKE_CURRENT_SOURCE_DIR}/tests/semantic/e2e)
  set(e2e_sources ${e2e}/model_manager_e2e_test.cpp ${e2e}/semantic_no_model_e2e_test.cpp)
  # Calls that need the model run once the CLIP engine is part of the program.
  if(TARGET cortex_clip)
    list(APPEND e2e_sources ${e2e}/semantic_model_e2e_test.cpp)
  endif()
  orvane_add_gtest(cortex_semantic_e2e_test LABEL cortex
    SOURCES ${e2e_sources} ${e2e}/service_process.cpp
    LIBS orvane_proto orvane_test_process cortex_server_test_client
    FIXTURES_REQUIRED ${ORVANE_TEST_MODELS_FIXTURE}
    ENVIRONMENT ORVANE_TEST_MODELS_DIR=${ORVANE_TEST_MODELS_DIR}
    TIMEOUT 180)
  add_dependencies(cortex_semantic_e2e_test orvane_cortex_testcat orvane_cortex)
  target_include_directories(cortex_semantic_e2e_test PRIVATE ${testcat})
  target_compile_definitions(cortex_semantic_e2e_test PRIVATE ${testcat_files}
    ORVANE_TESTCAT_BINARY="$<TARGET_FILE:orvane_cortex_testcat>"
    ORVANE_CORTEX_BINARY="$<TARGET_FILE:orvane_cortex>")
endfunction()
cmake_language(DEFER CALL orvane_add_cortex_testcat)

# Benchmark: EmbedImage through the service against direct engine calls, on the CLIP
# benchmark's heavy generated models.
if(ORVANE_BUILD_BENCHMARKS AND TARGET cortex_clip_bench_models)
  orvane_add_benchmark(cortex_semantic_service_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/semantic/semantic_service_bench.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/clip/clip_test_support.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/embedding/temp_dir.cpp
    LIBS cortex_server cortex_clip
    SMOKE_ARGS --benchmark_min_time=0.01 --semantic_ratio_rounds=1 --semantic_calls=2
    LABEL cortex)
  add_dependencies(cortex_semantic_service_bench cortex_clip_bench_models)
  target_compile_definitions(cortex_semantic_service_bench PRIVATE
    ORVANE_CLIP_BENCH_MODELS_DIR="${CMAKE_CURRENT_BINARY_DIR}/clip_bench_models"
    ORVANE_TOKENIZER_FIXTURES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/tokenizer/fixtures")
endif()

# Start-up looks the configured model up in the program's catalogue.
target_link_libraries(cortex_clip PUBLIC cortex_builtin_catalogue)
target_link_libraries(cortex_assembly PUBLIC cortex_builtin_catalogue)
