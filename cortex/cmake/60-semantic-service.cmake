# The semantic and model-manager gRPC services: their handlers, the raw image format, the
# image batch worker and the model manager's file work.
add_library(cortex_semantic_service STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/server/model_manager.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/server/semantic_results.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/rgba8_image.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tree_removal.cpp)
target_include_directories(cortex_semantic_service PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(cortex_semantic_service
  PUBLIC cortex_semantic orvane_proto
  PRIVATE utf8cpp fmt::fmt orvane_warnings)

set(_semantic_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/semantic)
set(_semantic_test_targets cortex_semantic_unit_test)
orvane_add_gtest(cortex_semantic_unit_test LABEL cortex
  SOURCES ${_semantic_tests}/rgba8_image_test.cpp
          ${_semantic_tests}/model_manager_test.cpp
          ${_semantic_tests}/tree_removal_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/embedding/temp_dir.cpp
  LIBS cortex_semantic_service
  TIMEOUT 60)

# The handlers, the worker and the routes run on the asynchronous runtime and mount on the
# server's route table.
if(TARGET cortex_runtime AND TARGET cortex_server)
  target_sources(cortex_semantic_service PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/server/semantic.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/server/semantic_routes.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/service/image_batch_worker.cpp)
  target_link_libraries(cortex_semantic_service PUBLIC cortex_runtime cortex_server)

  orvane_add_gtest(cortex_semantic_handlers_test LABEL cortex
    SOURCES ${_semantic_tests}/semantic_text_test.cpp
            ${_semantic_tests}/semantic_image_test.cpp
            ${_semantic_tests}/semantic_v2_test.cpp
    LIBS cortex_semantic_service
    TIMEOUT 60)
  list(APPEND _semantic_test_targets cortex_semantic_handlers_test)
endif()

foreach(test IN LISTS _semantic_test_targets)
  if(TARGET ${test})
    target_include_directories(${test} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/embedding)
  endif()
endforeach()
