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

# Tests: golden ids of the small fixture definitions (made once with the reference
# implementation), load errors, encoder behaviour, and the large real definition, which a
# fixture step downloads into the build tree.
set(ORVANE_TOKENIZER_FIXTURES ${CMAKE_CURRENT_SOURCE_DIR}/tests/tokenizer/fixtures)
set(ORVANE_TOKENIZER_DATA ${CMAKE_BINARY_DIR}/test-data/tokenizer)
set(ORVANE_GEMMA3_TOKENIZER ${ORVANE_TOKENIZER_DATA}/gemma3_tokenizer.json)

orvane_add_gtest(cortex_tokenizer_test LABEL cortex TIMEOUT 120
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tokenizer/definition_reader_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tokenizer/encode_behaviour_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tokenizer/golden_ids_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tokenizer/load_errors_test.cpp
  LIBS cortex_tokenizer nlohmann_json::nlohmann_json)

orvane_add_gtest(cortex_tokenizer_gemma3_test LABEL cortex TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/tokenizer/gemma3_definition_test.cpp
  LIBS cortex_tokenizer nlohmann_json::nlohmann_json
  ENVIRONMENT ORVANE_GEMMA3_TOKENIZER=${ORVANE_GEMMA3_TOKENIZER}
  FIXTURES_REQUIRED tokenizer_gemma3_data)

if(TARGET cortex_tokenizer_test)
  target_compile_definitions(cortex_tokenizer_test PRIVATE ORVANE_TOKENIZER_FIXTURES="${ORVANE_TOKENIZER_FIXTURES}")
  target_compile_definitions(cortex_tokenizer_gemma3_test PRIVATE ORVANE_TOKENIZER_FIXTURES="${ORVANE_TOKENIZER_FIXTURES}")
  add_test(NAME cortex_tokenizer_fetch_gemma3
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/tokenizer/fetch_gemma3_tokenizer.sh ${ORVANE_TOKENIZER_DATA})
  set_tests_properties(cortex_tokenizer_fetch_gemma3 PROPERTIES
    FIXTURES_SETUP tokenizer_gemma3_data LABELS cortex TIMEOUT 300)
endif()

# Benchmark: encode throughput on the large definition; the smoke run needs the fetched file.
orvane_add_benchmark(cortex_tokenizer_bench LABEL cortex
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/tokenizer/tokenizer_bench.cpp
  LIBS cortex_tokenizer
  SMOKE_ARGS --benchmark_min_time=0.05)
if(TEST cortex_tokenizer_bench_smoke)
  set_tests_properties(cortex_tokenizer_bench_smoke PROPERTIES
    FIXTURES_REQUIRED tokenizer_gemma3_data
    ENVIRONMENT ORVANE_GEMMA3_TOKENIZER=${ORVANE_GEMMA3_TOKENIZER})
endif()
