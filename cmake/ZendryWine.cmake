# The end-to-end tests of the Windows programs, run from the Linux build.
#
# With -DZENDRY_WINDOWS_BUILD=<folder of a Windows build> the black-box test
# programs under tests/ are registered a second time, prefixed "wine." and
# labelled "wine": the same test program, but the programs under test
# (travix, zendrycli) are the Windows build's, started through wine by
# scripts/wine-run.sh (testutil::BuiltProgram reads ZENDRY_WIN_PROGRAMS and
# ZENDRY_WIN_RUNNER). The peers (vornad, pyftpdlib) stay this build's own on
# loopback. `ctest -L wine` runs them. The wine prefix is $WINEPREFIX, else
# the Windows build's folder "wineprefix" (scripts/wine-run.sh).
set(ZENDRY_WINDOWS_BUILD "" CACHE PATH
  "A Windows build folder whose programs the tests labelled wine run under wine")

if(ZENDRY_WINDOWS_BUILD)
  get_filename_component(ZENDRY_WINDOWS_BUILD "${ZENDRY_WINDOWS_BUILD}" ABSOLUTE)
  # One wine server for all the tests: made (and the prefix booted, about
  # 10 s the first time) before the first test, ended after the last. A
  # server started by a test's program would be ended and booted again
  # between programs, a few seconds each time.
  foreach(step start stop)
    add_test(NAME wine.prefix.${step}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh --${step}-server)
    set_tests_properties(wine.prefix.${step} PROPERTIES LABELS wine TIMEOUT 300
      ENVIRONMENT "ZENDRY_WIN_PROGRAMS=${ZENDRY_WINDOWS_BUILD}")
  endforeach()
  set_tests_properties(wine.prefix.start PROPERTIES FIXTURES_SETUP wine_prefix)
  set_tests_properties(wine.prefix.stop PROPERTIES FIXTURES_CLEANUP wine_prefix)
endif()

# zendry_wine_tests(<test program> [ONLY <gtest pattern>...]
#                   [SKIP <gtest pattern>...] [TIMEOUT <s>] [ONE_INSTANCE])
#
# Registers the cases of <test program> once more for the Windows programs:
# those matching ONLY (default: all; cases that run the engine inside the
# test program rather than start a program gain nothing from wine), less the
# SKIP patterns, each listed with its reason where it is given. With
# ONE_INSTANCE the cases run one at a time: the service's single-instance
# mutex is one name for the whole wine session, where on Linux each test's
# home has a lock of its own. Nothing without -DZENDRY_WINDOWS_BUILD.
function(zendry_wine_tests target)
  if(NOT ZENDRY_WINDOWS_BUILD)
    return()
  endif()
  cmake_parse_arguments(ARG "ONE_INSTANCE" "TIMEOUT" "ONLY;SKIP" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  set(filter "*")
  if(ARG_ONLY)
    list(JOIN ARG_ONLY ":" filter)
  endif()
  if(ARG_SKIP)
    list(JOIN ARG_SKIP ":" skips)
    string(APPEND filter "-${skips}")
  endif()
  set(lock "")
  if(ARG_ONE_INSTANCE)
    set(lock RESOURCE_LOCK wine_zendry_instance)
  endif()
  # One variable only: gtest_discover_tests cannot pass a list as a
  # property's value. testutil::BuiltProgram's runner is the source tree's
  # scripts/wine-run.sh.
  gtest_discover_tests(${target} TEST_PREFIX "wine." TEST_FILTER "${filter}"
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS wine TIMEOUT ${ARG_TIMEOUT} FIXTURES_REQUIRED wine_prefix ${lock}
    ENVIRONMENT "ZENDRY_WIN_PROGRAMS=${ZENDRY_WINDOWS_BUILD}")
endfunction()
