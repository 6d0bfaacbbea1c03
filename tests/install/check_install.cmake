# Installs the build into a fresh prefix and checks the layout: both programs in bin/, the
# manual pages in share/man/man1/, the README and the logrotate example in share/doc/lumet/,
# the systemd user unit in share/systemd/user/ (a prefix outside /usr) starting the installed
# program, that the installed programs run, and that the banner's help line leads
# to a section of the installed manual page.
# cmake -DBUILD_DIR=... -DPREFIX=... -DVERSION=... -P check_install.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f bin/lumet bin/lumet-gateway share/man/man1/lumet.1 share/man/man1/lumet-gateway.1 share/doc/lumet/README.md
          share/systemd/user/lumet.service share/doc/lumet/examples/lumet.logrotate)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(READ ${PREFIX}/share/man/man1/lumet.1 page)
foreach(word LUMET_HOST_TEMPLATE LUMET_SUBKEYS zandor_irc.log "EXIT STATUS" "FINDING THE CHANNELS" "\\-\\-version"
             ".SH ENVIRONMENT" ".SH FILES" "lumet.service")
  string(FIND "${page}" "${word}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the manual page lacks ${word}")
  endif()
endforeach()
file(READ ${PREFIX}/share/systemd/user/lumet.service unit)
foreach(word "\nExecStart=${PREFIX}/bin/lumet $LUMET_OPTIONS\n" "\nExecReload=+/bin/kill -USR1 $MAINPID\n"
             "\nEnvironmentFile=%h/.config/lumet/env\n" "\nWorkingDirectory=-%h/.local/state/lumet\n"
             "\nWantedBy=default.target")
  string(FIND "${unit}" "${word}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the systemd unit lacks ${word}")
  endif()
endforeach()
# The logrotate example rotates the file the unit's lumet writes, and has it reopened.
file(READ ${PREFIX}/share/doc/lumet/examples/lumet.logrotate rotation)
foreach(word "/.local/state/lumet/zandor_irc.log {" "nocreate" "pkill -USR1 -u \"$(id -u)\" -x lumet")
  string(FIND "${rotation}" "${word}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the logrotate example lacks ${word}")
  endif()
endforeach()
foreach(program lumet lumet-gateway)
  execute_process(COMMAND ${PREFIX}/bin/${program} -h RESULT_VARIABLE rc OUTPUT_VARIABLE help ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "installed ${program} -h gave ${rc}")
  endif()
  set(${program}_help "${help}")
endforeach()
execute_process(COMMAND ${PREFIX}/bin/lumet --version RESULT_VARIABLE rc OUTPUT_VARIABLE version_line)
if(NOT rc EQUAL 0 OR NOT version_line STREQUAL "lumet ${VERSION}\n")
  message(FATAL_ERROR "installed lumet --version gave ${rc}: '${version_line}'")
endif()
# Line 12 of the banner names the manual page and its section on finding the channels.
string(REGEX MATCH "\n    man lumet, section ([A-Z ]+) " pointer "${lumet_help}")
if(NOT pointer)
  message(FATAL_ERROR "the banner's help line names no manual page section:\n${lumet_help}")
endif()
string(FIND "${page}" "\n.SH ${CMAKE_MATCH_1}\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the manual page has no section ${CMAKE_MATCH_1}, which the banner names")
endif()
file(REMOVE_RECURSE ${PREFIX})
