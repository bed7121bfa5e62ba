# Tokenizer of the text encoders: reads tokenizer definition files (tokenizer.json) and
# encodes text into token ids.
add_library(cortex_tokenizer STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tokenizer/added_vocabulary.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tokenizer/bpe.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tokenizer/byte_trie.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tokenizer/definition_reader.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tokenizer/json_fields.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tokenizer/json_scanner.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tokenizer/normal_forms.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tokenizer/normalizers.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tokenizer/piece.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tokenizer/post_processors.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tokenizer/pre_tokenizers.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tokenizer/precompiled_charsmap.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tokenizer/regex.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tokenizer/string_id_map.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tokenizer/tokenizer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tokenizer/unicode.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tokenizer/unigram.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/tokenizer/utf8.cpp)
target_include_directories(cortex_tokenizer PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(cortex_tokenizer
  PRIVATE nlohmann_json::nlohmann_json PkgConfig::ONIG PkgConfig::UTF8PROC ICU::uc ICU::data
          OpenSSL::Crypto orvane_warnings)
