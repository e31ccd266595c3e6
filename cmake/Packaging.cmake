# Packages of a build: a .tar.gz and a Debian .deb holding what the
# installation holds (cmake/Install.cmake); `cpack --preset default` makes
# them in build/default/packages.
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR "The Vantrel developers")
set(CPACK_PACKAGE_CONTACT "The Vantrel developers <developers@vantrel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "C++17 library for IPv4 TCP and UDP sockets, threads and a threaded TCP server")
set(CPACK_PACKAGE_DESCRIPTION
    "Headers, library, CMake package (find_package(Vantrel)) and pkg-config file (vantrel) of Vantrel.")
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEBIAN_PACKAGE_NAME ${VANTREL_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
# What a program built against the package needs: the C library's and the
# C++ library's development files (for g++ the version the library was built
# with, since its objects may use that version's symbols). A shared build's
# run-time needs are found by dpkg-shlibdeps.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  string(REGEX MATCH "^[0-9]+" vantrel_gcc_major ${CMAKE_CXX_COMPILER_VERSION})
  set(vantrel_cxx_library_package "libstdc++-${vantrel_gcc_major}-dev")
else()
  set(vantrel_cxx_library_package "libstdc++-dev")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6-dev, ${vantrel_cxx_library_package}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cmake, pkg-config")

include(CPack)
