# Installs the runtime library, its headers under include/orbusta/<subsystem>/, a CMake package
# (find_package(Orbusta) gives Orbusta::Runtime) and a pkg-config file (orbusta).
include(CMakePackageConfigHelpers)

set(ORBUSTA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Orbusta)

install(TARGETS OrbustaRuntime EXPORT OrbustaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Every header of every runtime folder, subfolders included, so new units and new platform
# folders are installed without a change here.
foreach(dir IN LISTS ORBUSTA_RUNTIME_DIRS)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orbusta/${dir}
    FILES_MATCHING PATTERN "*.h")
endforeach()

install(EXPORT OrbustaTargets NAMESPACE Orbusta:: FILE OrbustaTargets.cmake
  DESTINATION ${ORBUSTA_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/OrbustaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/OrbustaConfig.cmake INSTALL_DESTINATION ${ORBUSTA_CMAKE_DIR})
# 0.x: only the same minor version is compatible.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(ORBUSTA_COMPATIBILITY SameMinorVersion)
else()
  set(ORBUSTA_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OrbustaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY ${ORBUSTA_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/OrbustaConfig.cmake ${PROJECT_BINARY_DIR}/OrbustaConfigVersion.cmake
  DESTINATION ${ORBUSTA_CMAKE_DIR})

# The pkg-config file finds its prefix from where it lies, so an installed tree can be moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ORBUSTA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH pc_up /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  set(ORBUSTA_PC_PREFIX "\${pcfiledir}/${pc_up}")
endif()
set(ORBUSTA_PC_DL_LIBS "")
foreach(lib IN LISTS CMAKE_DL_LIBS)
  string(APPEND ORBUSTA_PC_DL_LIBS " -l${lib}")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/orbusta.pc.in ${PROJECT_BINARY_DIR}/orbusta.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orbusta.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
