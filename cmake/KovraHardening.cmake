# SPDX-License-Identifier: MIT
# Debian's hardening build flags, as dpkg-buildflags gives them with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all, for the code the packages ship:
# every target under library/, programs/ and tools/ (the tests link the same
# hardened libkovra.a). Fixed here rather than read from dpkg-buildflags,
# whose -O and -g would fight the build type's. Included from the top-level
# CMakeLists.txt once those directories are added.
#
# Not in sanitizer or fuzz builds: the checked functions of _FORTIFY_SOURCE
# stand between the code and the sanitizers' interceptors. Nor, by default,
# when libkovra is a subproject, whose application chooses its own flags.
set(_kovra_hardening_default ${KOVRA_TOP_LEVEL})
if(KOVRA_SANITIZE OR KOVRA_BUILD_FUZZERS)
  set(_kovra_hardening_default OFF)
endif()
option(KOVRA_HARDENING
  "Debian's hardening flags (_FORTIFY_SOURCE=2, stack protector, format checks, relro, bind now, PIE) for what is installed"
  ${_kovra_hardening_default})
if(KOVRA_HARDENING AND (KOVRA_SANITIZE OR KOVRA_BUILD_FUZZERS))
  message(FATAL_ERROR "KOVRA_HARDENING is for builds without sanitizers or fuzzers: add -DKOVRA_HARDENING=OFF")
endif()
if(NOT KOVRA_HARDENING)
  return()
endif()

# _FORTIFY_SOURCE works only on optimised code (glibc warns otherwise). The
# -U first replaces a level the compiler or CFLAGS set without a
# redefinition warning.
set(_kovra_hardening_compile -fstack-protector-strong -Wformat -Werror=format-security
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
set(_kovra_hardening_link LINKER:-z,relro LINKER:-z,now)
# PIE whatever the compiler's default: with POSITION_INDEPENDENT_CODE CMake
# adds -fPIE and -pie to executables.
include(CheckPIESupported)
check_pie_supported()

function(kovra_harden_directory dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE ${_kovra_hardening_compile})
      set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ON)
    endif()
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      target_link_options(${target} PRIVATE ${_kovra_hardening_link})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    kovra_harden_directory(${subdirectory})
  endforeach()
endfunction()

foreach(dir library programs tools)
  kovra_harden_directory(${PROJECT_SOURCE_DIR}/${dir})
endforeach()
