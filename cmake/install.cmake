# What `cmake --install` puts where, and the Debian package `cpack -G DEB` makes of it.
# Every program of MTR_PROGRAMS is installed with its manual page, man/<program>.1.

install(TARGETS ${MTR_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(program ${MTR_PROGRAMS})
  set(page ${CMAKE_SOURCE_DIR}/man/${program}.1)
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "${program} has no manual page; write ${page}")
  endif()
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(MTR_PACKAGE_CONTACT "4417mtr developers" CACHE STRING "The Debian package's maintainer")
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${MTR_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# The run-time dependencies come from the libraries the programs link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pulseview, sigrok-cli, gtkwave")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The synopsis is the project's description; CPack indents these lines and marks the blank one.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "4417mtr makes a PC and a three-phase energy-metering evaluation board on the
printer port a calibrated pulse-output electricity meter: it reads the
metering IC's energy, voltage and frequency registers over a bit-banged serial
link, lights the board's pulse LEDs at the calibrated rate, and shows live
values on an 80 x 25 text screen and on the board's LCD.

Without a board it runs against a simulated one. Real boards are driven
through Linux's parallel-port device (ppdev) or direct port I/O, and the
link can be recorded as a VCD trace for PulseView, GTKWave or sigrok-cli.
4417mtr-bench measures the program's meter against the simulated board's
true energy at a meter test bench's load points.")
include(CPack)
