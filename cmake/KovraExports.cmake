# SPDX-License-Identifier: MIT
# What the library's build needs whether or not it is installed: the header's
# version agrees with project(VERSION), and the shared library exports the
# header's names and nothing else. Included from the top-level
# CMakeLists.txt after the library targets exist.
set(KOVRA_HEADER ${PROJECT_SOURCE_DIR}/library/include/kovra.h)

# ---- One version ---------------------------------------------------------
# The header's KOVRA_VERSION_* macros are what a compiled application sees;
# project(VERSION) names the files and packages. They must agree.
file(READ ${KOVRA_HEADER} _kovra_header_text)
foreach(part MAJOR MINOR PATCH)
  if(NOT _kovra_header_text MATCHES "#define KOVRA_VERSION_${part} ([0-9]+)")
    message(FATAL_ERROR "kovra.h defines no KOVRA_VERSION_${part}")
  endif()
  if(NOT CMAKE_MATCH_1 EQUAL PROJECT_VERSION_${part})
    message(FATAL_ERROR "kovra.h has KOVRA_VERSION_${part} ${CMAKE_MATCH_1}, "
                        "project(VERSION) has ${PROJECT_VERSION_${part}}: make them agree")
  endif()
endforeach()

# ---- The shared library exports the header's names and nothing else -------
# Hidden visibility already keeps the C++ insides out; the version script
# makes the header the one list of what is exported, whatever a later change
# of flags or a template instantiation would otherwise let through.
string(REPLACE ";" "" _kovra_header_text "${_kovra_header_text}")
string(REGEX MATCHALL "\nKOVRA_API[^\n]*" _kovra_declarations "${_kovra_header_text}")
set(KOVRA_EXPORTED_NAMES "")
foreach(declaration IN LISTS _kovra_declarations)
  if(declaration MATCHES "extern[^(]*\\(\\*([A-Za-z_][A-Za-z0-9_]*)\\)")  # extern void (*name)(int)
  elseif(declaration MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t]*[[(]")  # name( or name[
  elseif(declaration MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t]*$")     # extern T name
  else()
    message(FATAL_ERROR "cannot read the name of: ${declaration}")
  endif()
  list(APPEND KOVRA_EXPORTED_NAMES ${CMAKE_MATCH_1})
endforeach()
list(LENGTH _kovra_declarations _kovra_declared)
list(REMOVE_DUPLICATES KOVRA_EXPORTED_NAMES)
list(LENGTH KOVRA_EXPORTED_NAMES _kovra_named)
if(_kovra_declared EQUAL 0 OR NOT _kovra_declared EQUAL _kovra_named)
  message(FATAL_ERROR "read ${_kovra_named} names from ${_kovra_declared} KOVRA_API declarations")
endif()
list(JOIN KOVRA_EXPORTED_NAMES ";\n    " _kovra_global)
set(KOVRA_VERSION_SCRIPT ${PROJECT_BINARY_DIR}/kovra.map)
file(CONFIGURE OUTPUT ${KOVRA_VERSION_SCRIPT}
     CONTENT "/* Generated from kovra.h. */\n{\n  global:\n    ${_kovra_global};\n  local: *;\n};\n")
list(JOIN KOVRA_EXPORTED_NAMES "\n" _kovra_names_lines)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/kovra_exported_names.txt
     CONTENT "${_kovra_names_lines}\n")
target_link_options(kovra_shared PRIVATE "LINKER:--version-script=${KOVRA_VERSION_SCRIPT}")
set_property(TARGET kovra_shared APPEND PROPERTY LINK_DEPENDS ${KOVRA_VERSION_SCRIPT})

