# The docs target: the API reference in HTML, made by Doxygen from the public
# headers (build/<preset>/docs/html/index.html). With VANTREL_DOCS_WARN_AS_ERROR
# every Doxygen warning, such as an undocumented public member, fails it.
option(VANTREL_DOCS_WARN_AS_ERROR "Make Doxygen's warnings fail the docs target" OFF)

find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  add_custom_target(docs COMMAND ${CMAKE_COMMAND} -E echo "docs: Doxygen not found (Debian: doxygen)"
                         COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()

if(VANTREL_DOCS_WARN_AS_ERROR)
  set(VANTREL_DOXYGEN_WARN_AS_ERROR FAIL_ON_WARNINGS)
else()
  set(VANTREL_DOXYGEN_WARN_AS_ERROR NO)
endif()
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/docs/Doxyfile @ONLY)
add_custom_target(docs
  COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/docs/Doxyfile
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/docs
  COMMENT "Building the API reference with Doxygen"
  VERBATIM)
