# Semantic embeddings: ONNX Runtime environment, devices and encoder sessions, encoder
# residency, the built-in model profiles and the verification of model files.
add_library(cortex_semantic STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/service/embedding.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/encoder_residency.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/model_files.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/model_manifest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/model_manifest_reader.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/model_profiles.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/ort_device.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/ort_environment.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/ort_providers.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/ort_session.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/text_format.cpp)
target_include_directories(cortex_semantic PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(cortex_semantic
  PUBLIC cortex_host onnxruntime::onnxruntime fmt::fmt
  PRIVATE nlohmann_json::nlohmann_json OpenSSL::Crypto utf8cpp orvane_warnings)

set(_embedding_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/embedding)
orvane_add_gtest(cortex_embedding_ort_test LABEL cortex
  SOURCES ${_embedding_tests}/ort_device_test.cpp
          ${_embedding_tests}/ort_session_test.cpp
  LIBS cortex_semantic
  FIXTURES_REQUIRED ${ORVANE_TEST_MODELS_FIXTURE}
  ENVIRONMENT ORVANE_TEST_MODELS_DIR=${ORVANE_TEST_MODELS_DIR}
  TIMEOUT 60)
orvane_add_gtest(cortex_embedding_residency_test LABEL cortex
  SOURCES ${_embedding_tests}/encoder_residency_test.cpp
          ${_embedding_tests}/encoder_slot_ort_test.cpp
          ${_embedding_tests}/unavailable_engine_test.cpp
  LIBS cortex_semantic
  FIXTURES_REQUIRED ${ORVANE_TEST_MODELS_FIXTURE}
  ENVIRONMENT ORVANE_TEST_MODELS_DIR=${ORVANE_TEST_MODELS_DIR}
  TIMEOUT 60)
orvane_add_gtest(cortex_embedding_model_files_test LABEL cortex
  SOURCES ${_embedding_tests}/model_profiles_test.cpp
          ${_embedding_tests}/model_files_test.cpp
          ${_embedding_tests}/model_manifest_test.cpp
          ${_embedding_tests}/temp_dir.cpp
  LIBS cortex_semantic nlohmann_json::nlohmann_json
  TIMEOUT 60)
