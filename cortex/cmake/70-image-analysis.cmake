# Image analysis folders until the cortex layout adds its sub-folders itself.
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/service/image_analysis ${CMAKE_CURRENT_BINARY_DIR}/service/image_analysis)
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tests/service/image_analysis ${CMAKE_CURRENT_BINARY_DIR}/tests/service/image_analysis)
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/server/image_analysis ${CMAKE_CURRENT_BINARY_DIR}/server/image_analysis)
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tests/server/image_analysis ${CMAKE_CURRENT_BINARY_DIR}/tests/server/image_analysis)
