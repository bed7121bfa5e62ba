# The CLIP engine: adapters, encoder session loaders, text and image encoding, embedding
# transforms, preparation of the engine and the lazily prepared engine the service holds.
add_library(cortex_clip STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/service/clip_adapters.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/clip_session_runs.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/clip_tokenizer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/embedding_transforms.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/image_encoding.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/image_preprocess.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/lazy_semantic_engine.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/ort_clip.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/session_loaders.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/text_encoding.cpp)
target_include_directories(cortex_clip PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(cortex_clip
  PUBLIC cortex_semantic cortex_tokenizer
  PRIVATE fmt::fmt orvane_warnings)
# The resampler's golden values are exact: keep every multiply and add separately rounded.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/service/image_preprocess.cpp
  PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
