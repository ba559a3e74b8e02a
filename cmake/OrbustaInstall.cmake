# Installs the runtime library, its public headers under include/orbusta/<folder>/, a CMake
# package (find_package(Orbusta) gives Orbusta::Runtime) and a pkg-config file (orbusta).
include(CMakePackageConfigHelpers)

set(ORBUSTA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Orbusta)

install(TARGETS OrbustaRuntime EXPORT OrbustaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The public headers (OrbustaPublicHeaders.cmake), copied at build time into
# include/orbusta/<folder>/ of the build tree with their includes of each other under the
# orbusta/ prefix, and installed from there: an application includes
# <orbusta/camera/MZkCamera.h> with only <prefix>/include on its path.
include(${PROJECT_SOURCE_DIR}/cmake/OrbustaPublicHeaders.cmake)
set(ORBUSTA_PUBLIC_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
set(prefixed_headers)
set(header_manifest "")
foreach(header IN LISTS ORBUSTA_PUBLIC_HEADERS)
  set(copy ${ORBUSTA_PUBLIC_INCLUDE_DIR}/orbusta/${header})
  add_custom_command(OUTPUT ${copy}
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${header} -DOUT=${copy}
      -P ${PROJECT_SOURCE_DIR}/cmake/OrbustaPrefixHeader.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/${header} ${PROJECT_SOURCE_DIR}/cmake/OrbustaPrefixHeader.cmake
    COMMENT "Public header orbusta/${header}" VERBATIM)
  list(APPEND prefixed_headers ${copy})
  get_filename_component(header_dir ${header} DIRECTORY)
  install(FILES ${copy} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orbusta/${header_dir})
  string(APPEND header_manifest "orbusta/${header}\n")
endforeach()
add_custom_target(OrbustaPublicHeaders ALL DEPENDS ${prefixed_headers})
# The list for the install test, which checks that exactly these are installed.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/orbusta-public-headers.txt CONTENT "${header_manifest}" @ONLY)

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
