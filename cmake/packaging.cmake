# The man page and the Debian package: `cpack -G DEB` in a build directory, or `make package` at
# the top for amd64 (native build), arm64 and armhf (cross builds with cmake/aarch64-linux-gnu.cmake
# and cmake/arm-linux-gnueabihf.cmake).
# The package holds what `cmake --install` puts under the prefix: the executables in bin/, the man
# page in share/man/man1/ and the simulator's wrapper script in share/modem-flasher/.

# The man page goes in compressed, as Debian installs them.
set(MF_MAN_PAGE ${PROJECT_SOURCE_DIR}/man/modem-flasher.1)
find_program(MF_GZIP gzip)
if(MF_GZIP)
  set(man_copy ${PROJECT_BINARY_DIR}/man/modem-flasher.1)
  add_custom_command(OUTPUT ${man_copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${MF_MAN_PAGE} ${man_copy}
    COMMAND ${MF_GZIP} -9 -n -f ${man_copy}
    DEPENDS ${MF_MAN_PAGE}
    VERBATIM)
  add_custom_target(man_page ALL DEPENDS ${man_copy}.gz)
  install(FILES ${man_copy}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${MF_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME modem-flasher)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "modem-flasher developers <modem-flasher@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "modem-flasher updates the firmware of a cellular (WWAN) modem that shows up as a tty: it checks \
an update package, identifies the modem with AT commands, sends the image by XMODEM-1K with CRC and \
follows the modem's restart through sysfs. The package also holds modem-sim, a simulated modem for \
trying packages and update scripts without hardware, and xmodem-send and xmodem-recv.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # modem-flasher_<version>_<arch>.deb
set(CPACK_STRIP_FILES ON)

# The architecture of the binaries, not of the machine that packs them.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7.*|armhf)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps knows only the host's libraries; these are the binaries' symbol versions
  # (GLIBC_2.34, GLIBCXX_3.4.22), as dpkg-shlibdeps states them for the native build.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 6)")
  if(MF_SIM AND NOT OPENSSL_USE_STATIC_LIBS)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libssl3 (>= 3.0.0)")
  endif()
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
