# The semantic and model-manager gRPC services: their handlers, the raw image format, the
# image batch worker and the model manager's file work.
add_library(cortex_semantic_service STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/server/model_manager.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/rgba8_image.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tree_removal.cpp)
target_include_directories(cortex_semantic_service PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(cortex_semantic_service
  PUBLIC cortex_semantic orvane_proto
  PRIVATE utf8cpp fmt::fmt orvane_warnings)

set(_semantic_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/semantic)
orvane_add_gtest(cortex_semantic_unit_test LABEL cortex
  SOURCES ${_semantic_tests}/rgba8_image_test.cpp
          ${_semantic_tests}/model_manager_test.cpp
          ${_semantic_tests}/tree_removal_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/embedding/temp_dir.cpp
  LIBS cortex_semantic_service
  TIMEOUT 60)
if(TARGET cortex_semantic_unit_test)
  target_include_directories(cortex_semantic_unit_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/embedding)
endif()
