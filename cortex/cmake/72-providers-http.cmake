# The provider HTTP layer's and the chat-compatible driver's tests, with their fake server,
# until the cortex layout adds these folders itself.
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tests/support/fake_http ${CMAKE_CURRENT_BINARY_DIR}/tests/support/fake_http)
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tests/service/providers/http_util
                 ${CMAKE_CURRENT_BINARY_DIR}/tests/service/providers/http_util)
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tests/service/providers/openai_chat_compatible
                 ${CMAKE_CURRENT_BINARY_DIR}/tests/service/providers/openai_chat_compatible)
