# gRPC server of the service: the call router with its route table, the wire checks that
# run before the generated parsers, the health and reflection services, and `serve`.
add_library(cortex_server STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/server/health_service.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/server/listener.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/server/message_codec.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/server/reflection_service.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/server/route_table.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/server/router.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/server/serve.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/server/socket_address.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/server/wire_validator.cpp)
target_include_directories(cortex_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(cortex_server
  PUBLIC orvane_proto protobuf::libprotobuf PkgConfig::GRPCPP cortex_host
  PRIVATE utf8cpp orvane_warnings)
# The server is the last step of start-up.
target_link_libraries(cortex_bootstrap PRIVATE cortex_server)

if(ORVANE_BUILD_TESTS)
  set(server_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/server)
  # Raw-bytes gRPC calls for the tests: any path, any number of request messages.
  add_library(cortex_server_test_client STATIC ${server_tests}/raw_grpc_client.cpp)
  target_include_directories(cortex_server_test_client PUBLIC ${server_tests})
  target_link_libraries(cortex_server_test_client
    PUBLIC PkgConfig::GRPCPP GTest::gtest PRIVATE orvane_warnings)

  orvane_add_gtest(cortex_server_wire_validator_test LABEL cortex TIMEOUT 60
    SOURCES ${server_tests}/wire_validator_test.cpp
    LIBS cortex_server cortex_server_test_client)
  orvane_add_gtest(cortex_server_codec_test LABEL cortex TIMEOUT 60
    SOURCES ${server_tests}/message_codec_test.cpp ${server_tests}/socket_address_test.cpp
            ${server_tests}/route_table_test.cpp
    LIBS cortex_server)
  orvane_add_gtest(cortex_server_router_test LABEL cortex TIMEOUT 120
    SOURCES ${server_tests}/router_test.cpp ${server_tests}/service_routes_test.cpp
    LIBS cortex_server cortex_server_test_client cortex_host)
  # The program itself on a loopback port, with an outside Python grpcio client.
  orvane_add_gtest(cortex_server_process_test LABEL cortex TIMEOUT 180
    SOURCES ${server_tests}/orvane_cortex_server_test.cpp
    LIBS cortex_server_test_client orvane_test_process)
  if(TARGET cortex_server_process_test)
    add_dependencies(cortex_server_process_test orvane_cortex)
    target_compile_definitions(cortex_server_process_test PRIVATE
      ORVANE_CORTEX_BINARY="$<TARGET_FILE:orvane_cortex>"
      ORVANE_TEST_SCRATCH="${CMAKE_CURRENT_BINARY_DIR}/server_process_scratch"
      ORVANE_PYTHON3="${ORVANE_PYTHON3}"
      ORVANE_OUTSIDE_CLIENT_CHECK="${server_tests}/outside_client_check.py")
  endif()
endif()
