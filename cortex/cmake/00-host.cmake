# Process entry, configuration and logging of the service.
add_library(cortex_host STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/logging.cpp)
target_include_directories(cortex_host PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(cortex_host PUBLIC spdlog::spdlog orvane_platform PRIVATE orvane_warnings)
