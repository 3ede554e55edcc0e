# Installation and Debian packaging of talox: the executable, its manual page,
# the copyright file, the Debian changelog and the examples, and a CPack setup
# for `cpack -G DEB`. Included at the end of the top-level CMakeLists.txt, once
# the `talox` target exists; building is left to that file.

include(GNUInstallDirs)

# Everything the package ships belongs to this component. A package is made of
# this component alone, so install rules that a dependency brings along (a
# test framework that installs its own headers and libraries) stay out of it.
set(TALOX_INSTALL_COMPONENT talox)

install(TARGETS talox
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT ${TALOX_INSTALL_COMPONENT})
# A stripped install (`cmake --install --strip`, and always the package) also
# drops the compiler's version notes, as Debian's own packages do.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP AND NOT \"${CMAKE_STRIP}\" STREQUAL \"\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/talox\"
                    RESULT_VARIABLE _taloxStripResult)
    if(NOT _taloxStripResult EQUAL 0)
      message(FATAL_ERROR \"strip failed on talox: \${_taloxStripResult}\")
    endif()
  endif()"
  COMPONENT ${TALOX_INSTALL_COMPONENT})

# Installs `source` as `name`.gz in `destination`, compressed as Debian
# wants it: gzip -n leaves the name and time stamp out, so the same file
# always gives the same bytes. Without gzip it goes uncompressed.
find_program(TALOX_GZIP gzip)
function(talox_install_gzipped source name destination target)
  if(NOT TALOX_GZIP)
    message(STATUS "gzip not found: ${name} is installed uncompressed")
    install(FILES "${source}" DESTINATION ${destination} RENAME ${name}
      COMPONENT ${TALOX_INSTALL_COMPONENT})
    return()
  endif()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  add_custom_command(
    OUTPUT "${dir}/${name}.gz"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND ${CMAKE_COMMAND} -E copy "${source}" "${dir}/${name}"
    COMMAND "${TALOX_GZIP}" -9nf "${dir}/${name}"
    DEPENDS "${source}"
    COMMENT "Compressing ${name}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${dir}/${name}.gz")
  install(FILES "${dir}/${name}.gz" DESTINATION ${destination}
    COMPONENT ${TALOX_INSTALL_COMPONENT})
endfunction()

cmake_path(SET _taloxManPage NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../man/talox.1")
talox_install_gzipped("${_taloxManPage}" talox.1 ${CMAKE_INSTALL_MANDIR}/man1 talox_man)

# The documents Debian asks for: the copyright in its machine-readable form,
# uncompressed, and the package's changelog, compressed like the page. The
# examples for a board go beside them.
cmake_path(SET _taloxDebian NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/debian")
cmake_path(SET _taloxSetup NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../example/setup")
set(_taloxDocDir ${CMAKE_INSTALL_DATAROOTDIR}/doc/talox)
install(FILES "${_taloxDebian}/copyright"
  DESTINATION ${_taloxDocDir}
  COMPONENT ${TALOX_INSTALL_COMPONENT})
talox_install_gzipped("${_taloxDebian}/changelog" changelog.Debian ${_taloxDocDir} talox_changelog)
install(FILES "${_taloxSetup}/talox.cfg" "${_taloxSetup}/talox.timer" "${_taloxSetup}/talox@.timer"
              "${_taloxSetup}/talox-board.conf"
  DESTINATION ${_taloxDocDir}/examples
  COMPONENT ${TALOX_INSTALL_COMPONENT})

# The examples that run the program (the units, the cron line, the logrotate
# stanza, the hook) name it by the path it is installed at, since systemd
# wants a path and cron's PATH holds only /usr/bin and /bin. That path is the
# install's: /usr/local/bin for a plain `cmake --install`, DIR/bin for one
# with `--prefix DIR`, /usr/bin in the package. So each `NAME.in` is
# configured when it is installed, with @CMAKE_INSTALL_FULL_BINDIR@ as that
# install's prefix gives it (DESTDIR, a staging root, stays out of it).
function(talox_install_configured name type)
  set(configured "${CMAKE_BINARY_DIR}/talox_examples/${name}")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(bindir "${CMAKE_INSTALL_BINDIR}")
  else()
    set(bindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
  endif()
  if(IS_ABSOLUTE "${_taloxDocDir}")
    set(destination "${_taloxDocDir}/examples")
  else()
    set(destination "\${CMAKE_INSTALL_PREFIX}/${_taloxDocDir}/examples")
  endif()
  install(CODE "
    set(CMAKE_INSTALL_FULL_BINDIR \"${bindir}\")
    configure_file(\"${_taloxSetup}/${name}.in\" \"${configured}\" @ONLY)
    file(INSTALL DESTINATION \"${destination}\" TYPE ${type} FILES \"${configured}\")"
    COMPONENT ${TALOX_INSTALL_COMPONENT})
endfunction()
foreach(_taloxExample talox.service talox@.service talox.cron talox.logrotate)
  talox_install_configured(${_taloxExample} FILE)
endforeach()
talox_install_configured(talox-post-session PROGRAM)
# Not meant for the Debian archive: see the file for the tags it silences.
install(FILES "${_taloxDebian}/lintian-overrides"
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME talox
  COMPONENT ${TALOX_INSTALL_COMPONENT})

# --- Debian package -------------------------------------------------------

set(TALOX_PACKAGE_MAINTAINER "TALOX developers <talox@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talox)
set(CPACK_PACKAGE_VERSION ${TALOX_VERSION})
set(CPACK_PACKAGE_CONTACT "${TALOX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "download counters for the file lists of a bulletin board")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};${TALOX_INSTALL_COMPONENT};/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TALOX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above becomes the first line; this is the long description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"talox reads the log of the mailer The Vorel! from where its previous run
stopped, follows each file request through the mailer's ALIAS lines, and
for every requested file that the log shows as sent increments the download
counter, as in [007], on the file's lines in the FILES.BBS lists of the
board's file areas. Lists are replaced atomically. It is meant to run from
the mailer's post-session hook or as a batch step after the mailer exits.")

find_program(TALOX_DPKG dpkg)
if(TALOX_DPKG)
  execute_process(COMMAND "${TALOX_DPKG}" --print-architecture
    OUTPUT_VARIABLE _taloxArch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _taloxArchResult ERROR_QUIET)
  if(_taloxArchResult EQUAL 0 AND _taloxArch)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_taloxArch}")
  endif()
endif()

# dpkg-shlibdeps (package dpkg-dev) and file(1) work out the exact library
# versions; without them the package names the libraries a C++ program of
# this toolchain links against, and liblockfile, with no version bound.
find_program(TALOX_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(TALOX_FILE_PROGRAM file)
if(TALOX_DPKG_SHLIBDEPS AND TALOX_FILE_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps or file not found: the package gets a fixed list of dependencies")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, liblockfile1, libstdc++6")
endif()

include(CPack)
