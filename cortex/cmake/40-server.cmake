# gRPC server of the service: the call router with its route table, the wire checks that
# run before the generated parsers, the health and reflection services, and `serve`.
add_library(cortex_server STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/server/wire_validator.cpp)
target_include_directories(cortex_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(cortex_server
  PUBLIC orvane_proto protobuf::libprotobuf PkgConfig::GRPCPP cortex_host
  PRIVATE utf8cpp orvane_warnings)

orvane_add_gtest(cortex_server_wire_validator_test LABEL cortex TIMEOUT 60
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/server/wire_validator_test.cpp
  LIBS cortex_server)
