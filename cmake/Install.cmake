# Installs the library, its headers (with the generated export.h), a CMake
# package (find_package(Vantrel) gives Vantrel::vantrel), a pkg-config file,
# the README and the copyright file.
#
# A static and a shared build install side by side into one prefix: each
# writes the targets file of its own kind (VantrelTargets-static.cmake or
# VantrelTargets-shared.cmake), and VantrelConfig.cmake chooses between them.
# The other files are the same for both kinds, except export.h, whose macro a
# static build defines empty; either form serves both libraries, because the
# macro only decides what the shared library exports while it is compiled.
include(CMakePackageConfigHelpers)

if(BUILD_SHARED_LIBS)
  set(VANTREL_LIBRARY_KIND shared)
else()
  set(VANTREL_LIBRARY_KIND static)
endif()
set(VANTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vantrel)

install(TARGETS vantrel EXPORT VantrelTargets INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vantrel ${PROJECT_BINARY_DIR}/include/vantrel
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT VantrelTargets NAMESPACE Vantrel:: FILE VantrelTargets-${VANTREL_LIBRARY_KIND}.cmake
        DESTINATION ${VANTREL_CMAKE_DIR})

# Compatible within a major version, as the shared library's SONAME says
# (lib/CMakeLists.txt).
set(vantrel_compatibility SameMajorVersion)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VantrelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/VantrelConfig.cmake
                              INSTALL_DESTINATION ${VANTREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VantrelConfigVersion.cmake
                                 COMPATIBILITY ${vantrel_compatibility})
install(FILES ${PROJECT_BINARY_DIR}/VantrelConfig.cmake
              ${PROJECT_BINARY_DIR}/VantrelConfigVersion.cmake
        DESTINATION ${VANTREL_CMAKE_DIR})

# The .pc file finds its prefix relative to its own place, so the installed
# tree can be moved (an unpacked package, a scratch prefix).
file(RELATIVE_PATH VANTREL_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VANTREL_PC_TO_PREFIX ${VANTREL_PC_TO_PREFIX})
configure_file(${CMAKE_CURRENT_LIST_DIR}/vantrel.pc.in ${PROJECT_BINARY_DIR}/vantrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vantrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The documents go where Debian looks for a package's copyright file
# (share/doc/<package>/copyright); the package is named as Debian names the
# headers and static library of a library (cmake/Packaging.cmake).
set(VANTREL_PACKAGE_NAME libvantrel-dev)
set(VANTREL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VANTREL_PACKAGE_NAME})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${VANTREL_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/COPYRIGHT DESTINATION ${VANTREL_DOC_DIR} RENAME copyright)
