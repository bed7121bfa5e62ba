# Segmentation: the library and its tests live in their own folders.
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/service/segmentation)
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tests/service/segmentation)
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/bench/segmentation)
