# Provider profiles and the provider registry, each folder one library with its tests.
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/service/provider_config)
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tests/service/provider_config)
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/service/providers)
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tests/service/providers)
