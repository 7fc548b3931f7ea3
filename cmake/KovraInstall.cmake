# Installation and packaging: the headers, both libraries, the programs and
# virtual_printer with their manual pages, a pkg-config file, a CMake package
# (find_package(Kovra) -> Kovra::kovra, Kovra::kovra_static) and, at the top
# level, a Debian package through CPack. Included from the top-level
# CMakeLists.txt after every target exists, when KOVRA_INSTALL is on.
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
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${KOVRA_HEADER} ${PROJECT_SOURCE_DIR}/library/include/kovra.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(_kovra_tools ${KOVRA_PROGRAMS})
if(TARGET virtual_printer)
  list(APPEND _kovra_tools virtual_printer)
endif()
install(TARGETS ${_kovra_tools} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(tool IN LISTS _kovra_tools)
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs/man/${tool}.1)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/man/${tool}.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()

# The README's links to docs/ and examples/ hold in the installed tree too.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR}
        FILES_MATCHING PATTERN "*.md" PATTERN "man" EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples DESTINATION ${CMAKE_INSTALL_DOCDIR}
        PATTERN "__pycache__" EXCLUDE)

# ---- CMake package: find_package(Kovra) -------------------------------------
set(KOVRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kovra)
install(EXPORT KovraTargets NAMESPACE Kovra:: DESTINATION ${KOVRA_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KovraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KovraConfig.cmake
  INSTALL_DESTINATION ${KOVRA_CMAKE_DIR})
# The soname carries the major version, so only the same major is compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KovraConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KovraConfig.cmake
              ${PROJECT_BINARY_DIR}/KovraConfigVersion.cmake
        DESTINATION ${KOVRA_CMAKE_DIR})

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
")

# ---- Debian package: cpack -G DEB ---------------------------------------------
set(KOVRA_PACKAGE_MAINTAINER "libkovra maintainers <maintainers@libkovra.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_NAME libkovra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "libkovra developers")
set(CPACK_PACKAGE_CONTACT ${KOVRA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fiscal printer link over RS-232, with a C ABI")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR TGZ)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KOVRA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary is the first line of the Debian description; this is the rest.
set(CPACK_PACKAGE_DESCRIPTION
"libkovra sends commands to a fiscal printer over a serial line as
checksummed, acknowledged frames, receives and acknowledges the printer's
replies on two background threads, and finds the printer's port and speed
by probing.

This package holds the shared and static libraries, the C header, the
pkg-config and CMake files, five exerciser programs (byte_sender,
message_sender, reply_listener, instance_cycler, port_detector) and
virtual_printer, an emulated printer on a pseudo-terminal.")
# Library dependencies (libc6, libstdc++6, libgcc-s1) come from
# dpkg-shlibdeps; the shlibs file lets packages built against this one
# depend on it in turn, and CPack adds the ldconfig calls with it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pkgconf | pkg-config, cmake")
# A subproject leaves the application's own packaging alone.
if(KOVRA_TOP_LEVEL)
  include(CPack)
endif()
