# The man pages, and what goes into which Debian package. Every install() names one of two
# components, and `make package` (packaging/package.sh) turns each into a package:
#   updater  -> modem-flasher:       the updater, modem-port-users, modem-flasher-ota, their man pages, the Mender
#                                    Update Module, the SWUpdate handler and the RAUC slot hook
#                                    with its system.conf fragment (all a board needs)
#   tools    -> modem-flasher-tools: modem-sim, xmodem-send, xmodem-recv, modem-firmware-artifact,
#                                    modem-firmware-swu, modem-firmware-bundle, their man pages and
#                                    the simulator's wrapper script in share/modem-flasher/
# A file installed without a component lands in neither package; the packaging script refuses
# to build then.

# Man pages go in compressed, as Debian installs them.
find_program(MF_GZIP gzip)
set(MF_MAN_PAGES_GZ)

# Installs man/PAGE (e.g. modem-sim.1) with the given component.
function(mf_install_man_page page component)
  set(source ${PROJECT_SOURCE_DIR}/man/${page})
  string(REGEX REPLACE "^.*\\.([1-9])$" "man\\1" section_dir ${page})
  if(MF_GZIP)
    set(copy ${PROJECT_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${copy}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
      COMMAND ${MF_GZIP} -9 -n -f ${copy}
      DEPENDS ${source}
      VERBATIM)
    set(MF_MAN_PAGES_GZ ${MF_MAN_PAGES_GZ} ${copy}.gz PARENT_SCOPE)
    install(FILES ${copy}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/${section_dir} COMPONENT ${component})
  else()
    install(FILES ${source} DESTINATION ${CMAKE_INSTALL_MANDIR}/${section_dir} COMPONENT ${component})
  endif()
endfunction()

mf_install_man_page(modem-flasher.1 updater)
mf_install_man_page(modem-port-users.1 updater)
mf_install_man_page(modem-flasher-ota.1 updater)
mf_install_man_page(modem-firmware-artifact.1 tools)
mf_install_man_page(modem-firmware-swu.1 tools)
mf_install_man_page(modem-firmware-bundle.1 tools)
mf_install_man_page(xmodem-send.1 tools)
mf_install_man_page(xmodem-recv.1 tools)
if(MF_SIM)
  mf_install_man_page(modem-sim.1 tools)
endif()
if(MF_GZIP)
  add_custom_target(man_pages ALL DEPENDS ${MF_MAN_PAGES_GZ})
endif()
