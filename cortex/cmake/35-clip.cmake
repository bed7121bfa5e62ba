# The CLIP engine: adapters, encoder session loaders, text and image encoding, embedding
# transforms, preparation of the engine and the lazily prepared engine the service holds.
add_library(cortex_clip STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/service/clip_adapters.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/clip_session_runs.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/clip_tokenizer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/embedding_transforms.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/image_encoding.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/image_preprocess.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/lazy_semantic_engine.cpp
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
  LIBS cortex_clip
  FIXTURES_REQUIRED ${ORVANE_TEST_MODELS_FIXTURE}
  ENVIRONMENT ORVANE_TEST_MODELS_DIR=${ORVANE_TEST_MODELS_DIR}
  TIMEOUT 120)
foreach(_clip_test cortex_clip_preprocessing_test cortex_clip_engine_test)
  if(TARGET ${_clip_test})
    target_compile_definitions(${_clip_test} PRIVATE
      ORVANE_TOKENIZER_FIXTURES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/tokenizer/fixtures"
      ORVANE_CLIP_FIXTURES_DIR="${_clip_tests}/fixtures")
  endif()
endforeach()
