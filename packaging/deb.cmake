# The Debian package (scripts/package): configure with -DLUMET_PACKAGE=ON
# -DCMAKE_INSTALL_PREFIX=/usr, build, then run cpack -G DEB in the build folder. Adds what
# Debian wants beside the programs: the manual page compressed, the copyright file and a
# changelog.
find_program(LUMET_GZIP gzip REQUIRED)
set(LUMET_MAINTAINER "lumet developers <lumet@example.org>")

set(deb_dir ${CMAKE_BINARY_DIR}/deb)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${deb_dir}/changelog @ONLY)
# gzip -n: no name or time stamp in the header, so the same sources give the same package.
add_custom_command(OUTPUT ${deb_dir}/lumet.1.gz ${deb_dir}/lumet-gateway.1.gz ${deb_dir}/changelog.gz
                   COMMAND ${LUMET_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/doc/lumet.1 > ${deb_dir}/lumet.1.gz
                   COMMAND ${LUMET_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/doc/lumet-gateway.1 > ${deb_dir}/lumet-gateway.1.gz
                   COMMAND ${LUMET_GZIP} -9n -c ${deb_dir}/changelog > ${deb_dir}/changelog.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/doc/lumet.1 ${PROJECT_SOURCE_DIR}/doc/lumet-gateway.1 ${deb_dir}/changelog
                   VERBATIM)
add_custom_target(deb_docs ALL DEPENDS ${deb_dir}/lumet.1.gz ${deb_dir}/lumet-gateway.1.gz ${deb_dir}/changelog.gz)
install(FILES ${deb_dir}/lumet.1.gz ${deb_dir}/lumet-gateway.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${deb_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${LUMET_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IRC proxy for the Orvix game chat servers")
set(CPACK_PACKAGE_DESCRIPTION
    "lumet lets an ordinary IRC client chat on the Orvix game service, whose\n"
    "chat servers speak IRC only inside length-prefixed frames enciphered with\n"
    "Blowfish. It listens on a local port, opens one server connection for\n"
    "every IRC client, frames and enciphers what the client sends and deciphers\n"
    "what the server sends back.\n"
    "\n"
    "lumet-gateway plays such a chat server in front of any plain IRC server,\n"
    "for trying lumet out on one machine.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
