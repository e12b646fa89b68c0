# Tests of what reaches the user: the manual pages, the installed tree and the Debian package.

set(MTR_MANUAL_PAGES)
foreach(program ${MTR_PROGRAMS})
  list(APPEND MTR_MANUAL_PAGES ${CMAKE_SOURCE_DIR}/man/${program}.1)
endforeach()
add_test(NAME manual_pages_lint COMMAND ${CMAKE_SOURCE_DIR}/tests/install/man_lint.sh ${MTR_MANUAL_PAGES})
add_test(NAME manual_page_settings
  COMMAND ${CMAKE_SOURCE_DIR}/tests/install/man_settings.sh ${CMAKE_SOURCE_DIR}/man/4417mtr.1
          ${CMAKE_SOURCE_DIR}/main.cpp ${CMAKE_SOURCE_DIR}/meter ${CMAKE_SOURCE_DIR}/pc ${CMAKE_SOURCE_DIR}/sim)
add_test(NAME install_into_prefix
  COMMAND ${CMAKE_SOURCE_DIR}/tests/install/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${PROJECT_VERSION} ${MTR_PROGRAMS})
add_test(NAME debian_package
  COMMAND ${CMAKE_SOURCE_DIR}/tests/install/package_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${PROJECT_VERSION} ${MTR_PROGRAMS})
set_tests_properties(manual_pages_lint manual_page_settings install_into_prefix debian_package PROPERTIES LABELS install TIMEOUT 300)
