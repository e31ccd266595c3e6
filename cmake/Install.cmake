# Installs the library, its headers, a CMake package (find_package(Vantrel)
# gives Vantrel::vantrel) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VANTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vantrel)

install(TARGETS vantrel EXPORT VantrelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vantrel
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT VantrelTargets NAMESPACE Vantrel:: DESTINATION ${VANTREL_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VantrelConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/VantrelConfig.cmake
                              INSTALL_DESTINATION ${VANTREL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VantrelConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VantrelConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/VantrelConfigVersion.cmake
        DESTINATION ${VANTREL_CMAKE_DIR})

configure_file(${CMAKE_CURRENT_LIST_DIR}/vantrel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vantrel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vantrel.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
