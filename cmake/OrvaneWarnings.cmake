# Warnings for the project's own targets; third-party headers come in as system includes.
add_library(orvane_warnings INTERFACE)
target_compile_options(orvane_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra>)

# Shared libraries export only what their export macro marks.
function(orvane_hidden_visibility target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()
