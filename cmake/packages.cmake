# The Debian packages, made by `cpack -G DEB` in a build directory configured
# with -DCMAKE_INSTALL_PREFIX=/usr (so that the library goes into Debian's
# multiarch directory, /usr/lib/<triplet>) and -DMIDI0_HARDENING=ON (Debian's
# hardening flags):
#   midi0         the program and its manual page
#   libmidi0-1    the shared library libmidi0.so.1, with its shlibs file and
#                 the ldconfig trigger
#   libmidi0-dev  the headers, libmidi0.a, the libmidi0.so link, the CMake
#                 package and midi0.pc; depends on libmidi0-1 of its version
# Each has the licence (copyright) and the changelog in /usr/share/doc/PACKAGE.
# The packages are native (their packaging is part of this source tree), so
# their version is the program's and the changelog is called changelog.gz.

# The one place that names who makes the packages: the Maintainer field, the
# changelog's signature and the copyright file's contact.
set(MIDI0_PACKAGE_MAINTAINER "midi0 developers <midi0@example.org>" CACHE STRING
  "Maintainer of the Debian packages, as \"Name <address>\"")
set(MIDI0_LIBRARY_PACKAGE libmidi0-${PROJECT_VERSION_MAJOR})

# Debian ships manual pages and changelogs compressed with gzip -9 -n (no
# name or time stamp, so that rebuilding gives the same bytes). The package
# takes the compressed manual page instead of the plain one, which only a full
# `cmake --install` installs.
find_program(MIDI0_GZIP gzip)
if(NOT MIDI0_GZIP)
  message(STATUS "gzip not found: `cpack -G DEB` needs it for the manual page and the changelogs")
endif()
function(midi0_gzip source target)
  if(MIDI0_GZIP)
    add_custom_command(OUTPUT ${source}.gz
      COMMAND ${MIDI0_GZIP} -9 -n -c ${source} > ${source}.gz
      DEPENDS ${source}
      COMMENT "Compressing ${source}")
    add_custom_target(${target} ALL DEPENDS ${source}.gz)
  endif()
endfunction()

set(MIDI0_MANUAL ${CMAKE_CURRENT_BINARY_DIR}/man/midi0.1)
midi0_gzip(${MIDI0_MANUAL} midi0_manpage_gz)
if(MIDI0_GZIP)
  install(FILES ${MIDI0_MANUAL}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT debian_manual EXCLUDE_FROM_ALL)
endif()

# The copyright file in Debian's machine-readable format, made from LICENSE
# (the permission text indented by one space, a blank line written as " ."),
# and the changelog.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE MIDI0_LICENSE)
string(REGEX REPLACE "^.*Copyright[^\n]*\n\n" "" MIDI0_DEB_LICENSE "${MIDI0_LICENSE}")
string(STRIP "${MIDI0_DEB_LICENSE}" MIDI0_DEB_LICENSE)
string(REPLACE "\n\n" "\n.\n" MIDI0_DEB_LICENSE "${MIDI0_DEB_LICENSE}")
string(REPLACE "\n" "\n " MIDI0_DEB_LICENSE " ${MIDI0_DEB_LICENSE}")
set(MIDI0_DEB_DIR ${CMAKE_CURRENT_BINARY_DIR}/deb)
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/copyright.in ${MIDI0_DEB_DIR}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/changelog.in ${MIDI0_DEB_DIR}/changelog @ONLY)
midi0_gzip(${MIDI0_DEB_DIR}/changelog midi0_changelog_gz)
# The shlibs file tells dpkg-shlibdeps of programs linked against
# libmidi0.so.1 which package provides it, from which version on; the trigger
# has libc's ldconfig refresh its cache after installing or removing it.
file(WRITE ${MIDI0_DEB_DIR}/shlibs
  "libmidi0 ${PROJECT_VERSION_MAJOR} ${MIDI0_LIBRARY_PACKAGE} (>= ${PROJECT_VERSION})\n")
file(WRITE ${MIDI0_DEB_DIR}/triggers "activate-noawait ldconfig\n")

# Every package's documentation directory, as a component of its own.
foreach(package midi0 library development)
  set(name ${package})
  if(package STREQUAL library)
    set(name ${MIDI0_LIBRARY_PACKAGE})
  elseif(package STREQUAL development)
    set(name libmidi0-dev)
  endif()
  set(changelog)
  if(MIDI0_GZIP)
    set(changelog ${MIDI0_DEB_DIR}/changelog.gz)
  endif()
  install(FILES ${MIDI0_DEB_DIR}/copyright ${changelog}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT ${package}_docs EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_PACKAGE_NAME midi0)
set(CPACK_PACKAGE_VENDOR "midi0 developers")
set(CPACK_PACKAGE_CONTACT "${MIDI0_PACKAGE_MAINTAINER}")
# The summary for other generators; each Debian package's description below
# starts with its own synopsis line (cmake/CPackProjectConfig.cmake.in keeps
# CPack from putting the summary in front of it). Lines stay below 80 columns.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION [[
converts Standard MIDI Files to format 0
midi0 merges all tracks of a Standard MIDI File of format 0, 1 or 2 into
one and writes a format-0 file with a single track, for players and
instruments that only understand format 0. It keeps every channel event
and every tempo change in time order, and can scale the note-on
velocities and the speed.]])
set(CPACK_DEBIAN_SHLIB_DESCRIPTION [[
library converting Standard MIDI Files to format 0
The midi0 converter as a shared library, for programs that convert MIDI
data in memory: it merges all tracks of a Standard MIDI File into one and
returns a format-0 file with a single track.
.
This package holds the shared library libmidi0.so.1.]])
set(CPACK_DEBIAN_DEVEL_DESCRIPTION [[
library converting Standard MIDI Files to format 0 - development files
The midi0 converter as a library, for programs that convert MIDI data in
memory.
.
This package holds what building against it needs: the C API (midi0.h)
and the C++ API (midi0.hpp), the static library libmidi0.a, the link
libmidi0.so, a CMake package (find_package(midi0) gives midi0::midi0) and
a pkg-config file (midi0).]])
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME midi0)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_SHLIB_PACKAGE_NAME ${MIDI0_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_SHLIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVEL_PACKAGE_NAME libmidi0-dev)
set(CPACK_DEBIAN_DEVEL_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVEL_PACKAGE_DEPENDS "${MIDI0_LIBRARY_PACKAGE} (= ${PROJECT_VERSION})")
# The shlibs file and the trigger are the library package's own control
# files. CPack's automatic dependencies are off for that package: with them,
# CPack also writes maintainer scripts that call ldconfig, which the trigger
# replaces. cmake/CPackProjectConfig.cmake runs dpkg-shlibdeps on the library
# itself instead.
set(CPACK_DEBIAN_SHLIB_PACKAGE_CONTROL_EXTRA ${MIDI0_DEB_DIR}/shlibs ${MIDI0_DEB_DIR}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_SHLIB_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEVEL_PACKAGE_SHLIBDEPS OFF)
find_program(MIDI0_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(MIDI0_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # Without dpkg-dev the dependencies are stated by hand; the C++ runtime is
  # linked into the program.
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "libc6 (>= 2.36)")
endif()
set(MIDI0_LIBRARY_DEPENDS_BY_HAND "libc6 (>= 2.36), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
configure_file(${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake.in @ONLY)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake
  INPUT ${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake)

set(CPACK_COMPONENTS_ALL program debian_manual midi0_docs runtime library_docs development development_docs)
include(CPack)
# Each package is a group of components.
cpack_add_component_group(programs)
cpack_add_component_group(shlib)
cpack_add_component_group(devel)
cpack_add_component(program GROUP programs)
cpack_add_component(debian_manual GROUP programs)
cpack_add_component(midi0_docs GROUP programs)
cpack_add_component(runtime GROUP shlib)
cpack_add_component(library_docs GROUP shlib)
cpack_add_component(development GROUP devel)
cpack_add_component(development_docs GROUP devel)
