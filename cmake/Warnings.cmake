# Strict ISO C++17 and strict warnings for the project's own targets only
# (third-party code such as GoogleTest is built with its own flags). Warnings
# are errors where VANTREL_WERROR is on (by default only at the top level, so a
# newer compiler's new warnings never break a build that takes Vantrel in).
function(vantrel_strict_warnings target)
  target_compile_features(${target} PRIVATE cxx_std_17)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${VANTREL_WERROR}>:-Werror>)
endfunction()
