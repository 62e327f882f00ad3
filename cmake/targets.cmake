# The dartline:: names, for projects that add dartline with add_subdirectory
# as for those that find it installed (find_package), and the install rules
# of the package: libraries, headers, the command, the CMake package and
# dartline.pc. Included from the top-level CMakeLists.txt after every target
# is made.
#   dartline::dartline  the shared library (C++ and C interfaces)
#   dartline::c         the same, for C hosts
#   dartline::static    the driver as a static library
#   dartline::line      the line service (static)
#   dartline::serial    the serial transport (static)
#   dartline::sim       the simulated pumps and line (static)
#   dartline::sale      the sale engine (static)
include(CMakePackageConfigHelpers)

add_library(dartline_c INTERFACE)
target_link_libraries(dartline_c INTERFACE dartline)

set(DARTLINE_EXPORTED dartline:dartline dartline_c:c dartline_archive:static)
foreach(part line serial sim sale)
  if(TARGET dartline_${part})
    list(APPEND DARTLINE_EXPORTED dartline_${part}:${part})
  endif()
endforeach()

# Installed, every header lies under one include folder, and the static
# parts stand on libdartline.a instead of the layers they link in the build.
set(DARTLINE_INCLUDE_ROOTS ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src/line/include
    ${PROJECT_SOURCE_DIR}/src/line/serial/include ${PROJECT_SOURCE_DIR}/src/sim/include
    ${PROJECT_SOURCE_DIR}/src/sale/include)
foreach(entry ${DARTLINE_EXPORTED})
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 target)
  list(GET entry 1 name)
  add_library(dartline::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})

  get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(wrapped "")
  if(includes)
    foreach(dir ${includes})
      list(APPEND wrapped $<BUILD_INTERFACE:${dir}>)
    endforeach()
  endif()
  # In the build each part sees only the include roots of its layer.
  if(NOT target STREQUAL "dartline_c")
    list(APPEND wrapped $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  endif()
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${wrapped})

  if(target MATCHES "^dartline_(line|serial|sim|sale)$")
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    set(wrapped $<INSTALL_INTERFACE:dartline::static>)
    if(links)
      foreach(link ${links})
        if(link STREQUAL "Threads::Threads")
          list(APPEND wrapped ${link})
        else()
          list(APPEND wrapped $<BUILD_INTERFACE:${link}>)
        endif()
      endforeach()
    endif()
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${wrapped})
  endif()
endforeach()

if(NOT DARTLINE_INSTALL)
  return()
endif()

set(DARTLINE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dartline)
set(targets "")
foreach(entry ${DARTLINE_EXPORTED})
  string(REGEX REPLACE ":.*" "" target ${entry})
  list(APPEND targets ${target})
endforeach()
install(TARGETS ${targets} EXPORT dartlineTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(root ${DARTLINE_INCLUDE_ROOTS})
  install(DIRECTORY ${root}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h")
endforeach()
if(TARGET dartline_cli)
  install(TARGETS dartline_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The forecourt service's unit and an example station.
set(systemd ${PROJECT_SOURCE_DIR}/packaging/systemd)
install(FILES ${systemd}/dartline.service DESTINATION lib/systemd/system)
install(FILES ${systemd}/station.example.toml DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT dartlineTargets NAMESPACE dartline:: DESTINATION ${DARTLINE_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/package/dartlineConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/dartlineConfig.cmake
                              INSTALL_DESTINATION ${DARTLINE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/dartlineConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dartlineConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/dartlineConfigVersion.cmake
        DESTINATION ${DARTLINE_CMAKE_DIR})

# dartline.pc finds its prefix from its own place, so that an unpacked
# package or a moved prefix works as well as the one it was built for.
set(DARTLINE_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH DARTLINE_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${DARTLINE_PC_DIR}
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" DARTLINE_PC_TO_PREFIX "${DARTLINE_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/dartline.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/dartline.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dartline.pc DESTINATION ${DARTLINE_PC_DIR})
