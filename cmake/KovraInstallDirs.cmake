# SPDX-License-Identifier: MIT
# Debian's multiarch layout (lib/x86_64-linux-gnu) wherever the toolchain
# names an architecture: the Debian package needs it, and ldconfig and
# pkg-config search it under /usr/local too. -DCMAKE_INSTALL_LIBDIR=lib
# keeps the plain layout. Included before any subdirectory: the first
# include(GNUInstallDirs) fixes the cached value for the whole build.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib)")
endif()
include(GNUInstallDirs)
