# SPDX-License-Identifier: MIT
# Run by cpack (CPACK_PRE_BUILD_SCRIPTS, KovraPackage.cmake) once the files
# are staged, before the packages are made: libkovra1's Depends, from
# dpkg-shlibdeps on the libraries it ships, as CPack's own run would give
# them without its ldconfig maintainer scripts.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES false ${CPACK_TEMPORARY_DIRECTORY}/runtime/*.so.*)
set(libraries "")
foreach(file IN LISTS staged)
  if(NOT IS_SYMLINK ${file})  # not the soname link
    list(APPEND libraries ${file})
  endif()
endforeach()
if(NOT libraries)
  message(FATAL_ERROR "runtime_depends.cmake: no library staged under ${CPACK_TEMPORARY_DIRECTORY}/runtime")
endif()
# dpkg-shlibdeps reads debian/control from its working directory.
set(dir ${CPACK_TOPLEVEL_DIRECTORY}/kovra-shlibdeps)
file(WRITE ${dir}/debian/control "")
execute_process(COMMAND dpkg-shlibdeps -O ${libraries}
  WORKING_DIRECTORY ${dir}
  OUTPUT_VARIABLE depends
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE ${dir})
if(NOT status EQUAL 0 OR NOT depends MATCHES "^shlibs:Depends=")
  message(FATAL_ERROR "dpkg-shlibdeps on ${libraries}: ${status}\n${errors}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${depends}")
