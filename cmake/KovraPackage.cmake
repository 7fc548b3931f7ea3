# SPDX-License-Identifier: MIT
# Debian packages through CPack (cpack -G DEB), one per install component, in
# the layout Debian's own packages use:
#   libkovra1     the shared library, named after its soname
#   libkovra-dev  what building against it needs; depends on libkovra1 of the
#                 same version
#   kovra-tools   the programs and virtual_printer
# A component is mapped to its package by one kovra_debian_package() call;
# a component installed without one still gets a package of its own,
# libkovra-<component>. Each package carries its copyright file and
# changelog in /usr/share/doc/<package>. Included last from the top-level
# CMakeLists.txt, once every install rule exists.
set(KOVRA_PACKAGE_MAINTAINER "libkovra maintainers <maintainers@libkovra.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME libkovra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "libkovra developers")
set(CPACK_PACKAGE_CONTACT ${KOVRA_PACKAGE_MAINTAINER})
# CPack's DEB generator puts a summary of the project, unless it is CPack's
# own default text, before each package's own (kovra_debian_package), so
# that every package would share one: the default it is.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR TGZ)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)  # one package per component
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KOVRA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
# Library dependencies (libc6, libstdc++6, libgcc-s1) come from
# dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(_kovra_common_description
"libkovra sends commands to a fiscal printer over a serial line as
checksummed, acknowledged frames, receives and acknowledges the printer's
replies on two background threads, and finds the printer's port and speed
by probing.")

set(_kovra_doc_in ${CMAKE_CURRENT_LIST_DIR}/debian)
# (Honours SOURCE_DATE_EPOCH.)
string(TIMESTAMP _kovra_date "%a, %d %b %Y %H:%M:%S +0000" UTC)

# Only components that install something become packages (the Java one
# needs a JDK at build time). Taken before the packages' own documentation
# rules below add to the list.
get_cmake_property(CPACK_COMPONENTS_ALL COMPONENTS)
list(REMOVE_ITEM CPACK_COMPONENTS_ALL Unspecified)

# kovra_debian_package(COMPONENT c NAME package SECTION section
#                      SUMMARY "one line" [DESCRIPTION "more lines"]
#                      [DEPENDS "..."])
function(kovra_debian_package)
  cmake_parse_arguments(P "" "COMPONENT;NAME;SECTION;SUMMARY;DESCRIPTION;DEPENDS" "" ${ARGN})
  string(TOUPPER ${P_COMPONENT} C)
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${P_NAME} PARENT_SCOPE)
  set(CPACK_DEBIAN_${C}_FILE_NAME DEB-DEFAULT PARENT_SCOPE)
  set(CPACK_DEBIAN_${C}_PACKAGE_SECTION ${P_SECTION} PARENT_SCOPE)
  if(P_DEPENDS)
    set(CPACK_DEBIAN_${C}_PACKAGE_DEPENDS "${P_DEPENDS}" PARENT_SCOPE)
  endif()
  set(description "${_kovra_common_description}")
  if(P_DESCRIPTION)
    string(APPEND description "\n\n${P_DESCRIPTION}")
  endif()
  # CPack takes the first line of the description as the summary.
  set(CPACK_COMPONENT_${C}_DESCRIPTION "${P_SUMMARY}\n${description}" PARENT_SCOPE)

  if(NOT P_COMPONENT IN_LIST CPACK_COMPONENTS_ALL)
    return()
  endif()
  set(doc ${PROJECT_BINARY_DIR}/debian/${P_NAME})
  configure_file(${_kovra_doc_in}/copyright ${doc}/copyright COPYONLY)
  set(KOVRA_DEB_PACKAGE ${P_NAME})
  set(KOVRA_DEB_DATE "${_kovra_date}")
  configure_file(${_kovra_doc_in}/changelog.in ${doc}/changelog @ONLY)
  execute_process(COMMAND ${KOVRA_GZIP} -9nf ${doc}/changelog)
  # Only in the package: a plain install has no use for them.
  install(FILES ${doc}/copyright ${doc}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${P_NAME}
          COMPONENT ${P_COMPONENT} EXCLUDE_FROM_ALL)
  set_property(GLOBAL APPEND PROPERTY KOVRA_DEBIAN_COMPONENTS ${P_COMPONENT})
endfunction()

set(_kovra_runtime libkovra${PROJECT_VERSION_MAJOR})
kovra_debian_package(COMPONENT runtime NAME ${_kovra_runtime} SECTION libs
  SUMMARY "fiscal printer link over RS-232 (shared library)"
  DESCRIPTION "This package holds the shared library, libkovra.so.${PROJECT_VERSION_MAJOR}.")
kovra_debian_package(COMPONENT dev NAME libkovra-dev SECTION libdevel
  SUMMARY "fiscal printer link over RS-232 (development files)"
  DESCRIPTION "This package holds the C and C++ headers, the static library, the
pkg-config file, the CMake package (find_package(Kovra)), the Free Pascal
and Delphi unit Kovra, the documentation and the examples."
  DEPENDS "${_kovra_runtime} (= ${PROJECT_VERSION})")
kovra_debian_package(COMPONENT tools NAME kovra-tools SECTION utils
  SUMMARY "fiscal printer link over RS-232 (exerciser programs)"
  DESCRIPTION "This package holds five exerciser programs (byte_sender,
message_sender, reply_listener, instance_cycler, port_detector),
virtual_printer, an emulated printer on a pseudo-terminal, and
trace_timeline, which draws a wire trace as an HTML page.")
kovra_debian_package(COMPONENT java NAME libkovra-java SECTION java
  SUMMARY "fiscal printer link over RS-232 (Java binding)"
  DESCRIPTION "This package holds kovra.jar, the Java 17 interface over JNA. Run
with both jars on the class path:
java -cp /usr/share/java/kovra.jar:/usr/share/java/jna.jar ..."
  DEPENDS "${_kovra_runtime} (= ${PROJECT_VERSION}), libjna-java")
# The jar holds no machine code. A Java library names no Java runtime:
# the application that runs it brings one (Debian's Java policy).
set(CPACK_DEBIAN_JAVA_PACKAGE_ARCHITECTURE all)

# The shlibs file lets packages built against libkovra depend on it in turn,
# and the ldconfig trigger updates the cache, as Debian's policy asks of a
# shared library package; it has no maintainer scripts. CPack's own
# dpkg-shlibdeps run would add postinst and postrm calling ldconfig to any
# package with a library in /usr/lib, so libkovra1's Depends come from
# runtime_depends.cmake instead, run by cpack on the staged files.
file(WRITE ${PROJECT_BINARY_DIR}/debian/control/shlibs
     "libkovra ${PROJECT_VERSION_MAJOR} ${_kovra_runtime} (>= ${PROJECT_VERSION})\n")
file(WRITE ${PROJECT_BINARY_DIR}/debian/control/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/debian/control/shlibs ${PROJECT_BINARY_DIR}/debian/control/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${_kovra_doc_in}/runtime_depends.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debian ships binaries stripped (debugging symbols go to -dbgsym packages).
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "pkgconf | pkg-config, cmake")

# Any other component still becomes a package of its own.
get_property(_kovra_mapped GLOBAL PROPERTY KOVRA_DEBIAN_COMPONENTS)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  if(NOT component IN_LIST _kovra_mapped)
    kovra_debian_package(COMPONENT ${component} NAME libkovra-${component} SECTION libs
      SUMMARY "fiscal printer link over RS-232 (${component})"
      DEPENDS "${_kovra_runtime} (= ${PROJECT_VERSION})")
  endif()
endforeach()
include(CPack)
