# Strict warnings for the project's own targets only (third-party code such as
# GoogleTest is built with its own flags).
function(vantrel_strict_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()
