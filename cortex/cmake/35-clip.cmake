# The CLIP engine: adapters, encoder session loaders, text and image encoding, embedding
# transforms, preparation of the engine and the lazily prepared engine the service holds.
add_library(cortex_clip STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/service/clip_adapters.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/clip_session_runs.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/clip_tokenizer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/embedding_transforms.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/image_encoding.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/image_preprocess.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/ort_clip.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/session_loaders.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/text_encoding.cpp)
target_include_directories(cortex_clip PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(cortex_clip
  PUBLIC cortex_semantic cortex_tokenizer
  PRIVATE fmt::fmt orvane_warnings)
# The resampler's golden values are exact: keep every multiply and add separately rounded.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/service/image_preprocess.cpp
  PROPERTIES COMPILE_OPTIONS -ffp-contract=off)

set(_clip_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/clip)
set(_clip_test_support
  ${_clip_tests}/clip_test_support.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/embedding/temp_dir.cpp)
orvane_add_gtest(cortex_clip_preprocessing_test LABEL cortex
  SOURCES ${_clip_tests}/image_preprocess_test.cpp
          ${_clip_tests}/embedding_transforms_test.cpp
          ${_clip_tests}/text_encoding_test.cpp
          ${_clip_test_support}
  LIBS cortex_clip nlohmann_json::nlohmann_json
  TIMEOUT 60)
orvane_add_gtest(cortex_clip_engine_test LABEL cortex
  SOURCES ${_clip_tests}/session_loaders_test.cpp
          ${_clip_tests}/ort_clip_engine_test.cpp
          ${_clip_tests}/lazy_semantic_engine_test.cpp
          ${_clip_test_support}
  LIBS cortex_clip cortex_assembly
  FIXTURES_REQUIRED ${ORVANE_TEST_MODELS_FIXTURE}
  ENVIRONMENT ORVANE_TEST_MODELS_DIR=${ORVANE_TEST_MODELS_DIR}
  TIMEOUT 120)
foreach(_clip_test cortex_clip_preprocessing_test cortex_clip_engine_test)
  if(TARGET ${_clip_test})
    target_compile_definitions(${_clip_test} PRIVATE
      ORVANE_TOKENIZER_FIXTURES_DIR="${ORVANE_TOKENIZER_FIXTURES}"
      ORVANE_CLIP_FIXTURES_DIR="${_clip_tests}/fixtures")
  endif()
endforeach()

# Benchmark: engine over a bare ONNX Runtime session, on models heavy enough that the run
# dominates. The models are generated at build time into the build tree.
if(ORVANE_BUILD_BENCHMARKS)
  set(_clip_bench_models ${CMAKE_CURRENT_BINARY_DIR}/clip_bench_models)
  set(_clip_bench_generator ${CMAKE_SOURCE_DIR}/testing/models/generate_bench_models.py)
  add_custom_command(
    OUTPUT ${_clip_bench_models}/bench_text.onnx ${_clip_bench_models}/bench_vision.onnx
    COMMAND ${ORVANE_PYTHON3} ${_clip_bench_generator} --out ${_clip_bench_models}
    DEPENDS ${_clip_bench_generator} ${CMAKE_SOURCE_DIR}/testing/models/generate_encoder_models.py
    COMMENT "Generating the CLIP benchmark models"
    VERBATIM)
  add_custom_target(cortex_clip_bench_models
    DEPENDS ${_clip_bench_models}/bench_text.onnx ${_clip_bench_models}/bench_vision.onnx)
  orvane_add_benchmark(cortex_clip_engine_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/clip/clip_engine_bench.cpp
            ${_clip_test_support}
    LIBS cortex_clip
    SMOKE_ARGS --benchmark_min_time=0.01 --clip_ratio_rounds=3
    LABEL cortex)
  add_dependencies(cortex_clip_engine_bench cortex_clip_bench_models)
  target_compile_definitions(cortex_clip_engine_bench PRIVATE
    ORVANE_CLIP_BENCH_MODELS_DIR="${_clip_bench_models}"
    ORVANE_TOKENIZER_FIXTURES_DIR="${ORVANE_TOKENIZER_FIXTURES}")
endif()
