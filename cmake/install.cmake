# Installs the C++ library: the public headers under include/zarkload/, the
# shared and the static library, a CMake package (find_package(zarkload),
# target zarkload::zarkload or zarkload::zarkload_static) and a pkg-config
# file (zarkload.pc; `pkg-config --static` adds what the static library needs).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(zarkload PROPERTIES VERSION ${PROJECT_VERSION})
install(TARGETS zarkload zarkload_static EXPORT zarkloadTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${ZARKLOAD_INCLUDE}/zarkload ${ZARKLOAD_GENERATED_INCLUDE}/zarkload
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(ZARKLOAD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zarkload)
install(EXPORT zarkloadTargets NAMESPACE zarkload:: DESTINATION ${ZARKLOAD_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zarkloadConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/zarkloadConfig.cmake
                              INSTALL_DESTINATION ${ZARKLOAD_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zarkloadConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zarkloadConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/zarkloadConfigVersion.cmake
        DESTINATION ${ZARKLOAD_CMAKE_DIR})

file(RELATIVE_PATH ZARKLOAD_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ZARKLOAD_PC_TO_PREFIX "${ZARKLOAD_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zarkload.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zarkload.pc
               @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zarkload.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
