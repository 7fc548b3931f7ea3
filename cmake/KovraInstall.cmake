# SPDX-License-Identifier: MIT
# Installation: the headers, both libraries, the programs, virtual_printer
# and trace_timeline with their manual pages, a pkg-config file and a CMake package
# (find_package(Kovra) -> Kovra::kovra, Kovra::kovra_static). Every rule
# names its component, and each component becomes one Debian package
# (KovraPackage.cmake):
#   runtime  libkovra.so.1                                   -> libkovra1
#   dev      headers, libkovra.a, libkovra.so, .pc, CMake,
#            the documentation and examples                  -> libkovra-dev
#   tools    the programs, virtual_printer, trace_timeline,
#            manual pages                                    -> kovra-tools
# Included from the top-level CMakeLists.txt after every target exists, when
# KOVRA_INSTALL is on.
# The directories come from KovraInstallDirs.cmake, included before any
# subdirectory.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# ---- Targets ----------------------------------------------------------------
# Users link Kovra::kovra (libkovra.so.1) unless they ask for the static
# library, Kovra::kovra_static (libkovra.a).
set_target_properties(kovra_shared PROPERTIES EXPORT_NAME kovra)
set_target_properties(kovra PROPERTIES EXPORT_NAME kovra_static)
# libkovra.a is C++ inside: name the C++ runtime it was built against, so
# that a project in plain C can link it with its C compiler.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT CMAKE_CXX_FLAGS MATCHES "-stdlib=libc\\+\\+")
  target_link_libraries(kovra INTERFACE $<INSTALL_INTERFACE:stdc++>)
endif()

install(TARGETS kovra_shared kovra
  EXPORT KovraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${KOVRA_HEADER} ${PROJECT_SOURCE_DIR}/library/include/kovra.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

set(_kovra_tools ${KOVRA_PROGRAMS})
foreach(tool virtual_printer trace_timeline)
  if(TARGET ${tool})
    list(APPEND _kovra_tools ${tool})
  endif()
endforeach()
install(TARGETS ${_kovra_tools} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# Manual pages carry the build's version on their title line, and are
# installed gzip-compressed, as Debian and man(1) expect.
find_program(KOVRA_GZIP gzip REQUIRED)
set(_kovra_man_pages "")
foreach(tool IN LISTS _kovra_tools)
  set(page ${PROJECT_SOURCE_DIR}/docs/man/${tool}.1)
  if(NOT EXISTS ${page})
    continue()
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
  file(READ ${page} text)
  string(REGEX REPLACE "\"libkovra [0-9]+\\.[0-9]+\\.[0-9]+\"" "\"libkovra ${PROJECT_VERSION}\"" text "${text}")
  set(out ${PROJECT_BINARY_DIR}/man/${tool}.1)
  set(previous "")
  if(EXISTS ${out})
    file(READ ${out} previous)
  endif()
  if(NOT previous STREQUAL text)  # unchanged pages are not built again
    file(WRITE ${out} "${text}")
  endif()
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${tool}.1.gz
    COMMAND ${KOVRA_GZIP} -9nkf ${PROJECT_BINARY_DIR}/man/${tool}.1
    DEPENDS ${PROJECT_BINARY_DIR}/man/${tool}.1
    COMMENT "" VERBATIM)
  list(APPEND _kovra_man_pages ${PROJECT_BINARY_DIR}/man/${tool}.1.gz)
endforeach()
add_custom_target(kovra_man_pages ALL DEPENDS ${_kovra_man_pages})
install(FILES ${_kovra_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)

# The README's links to docs/ and examples/ hold in the installed tree too.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN "man" EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev
        PATTERN "__pycache__" EXCLUDE)
# Each language's page, which the README links to.
foreach(language python java pascal)
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/${language}/README.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/bindings/${language} COMPONENT dev)
endforeach()

# ---- CMake package: find_package(Kovra) -------------------------------------
set(KOVRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kovra)
install(EXPORT KovraTargets NAMESPACE Kovra:: DESTINATION ${KOVRA_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KovraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KovraConfig.cmake
  INSTALL_DESTINATION ${KOVRA_CMAKE_DIR})
# The soname carries the major version, so only the same major is compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KovraConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KovraConfig.cmake
              ${PROJECT_BINARY_DIR}/KovraConfigVersion.cmake
        DESTINATION ${KOVRA_CMAKE_DIR} COMPONENT dev)

# ---- pkg-config: kovra.pc -----------------------------------------------------
# The directories are fixed now; the prefix is filled in at install time, so
# that it is the one installed to (cmake --install --prefix, or /usr inside
# the Debian package).
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KOVRA_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(KOVRA_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(KOVRA_PC_PREFIX "@KOVRA_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kovra.pc.in ${PROJECT_BINARY_DIR}/kovra.pc.in @ONLY)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(_kovra_pc_dir "\$ENV{DESTDIR}${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(_kovra_pc_dir "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  set(KOVRA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  message(STATUS \"Installing: ${_kovra_pc_dir}/kovra.pc\")
  configure_file(\"${PROJECT_BINARY_DIR}/kovra.pc.in\" \"${_kovra_pc_dir}/kovra.pc\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"${_kovra_pc_dir}/kovra.pc\")
" COMPONENT dev)

