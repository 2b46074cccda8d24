# The Windows (mingw-w64) side of the top-level build: the third-party
# libraries come from the prefix scripts/windows-deps.sh builds, every program
# is linked statically, and the tests run through wine.

# Static archives only: the programs must run without DLLs beside them.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${ZENDRY_WIN_DEPS})
set(ZLIB_USE_STATIC_LIBS ON)
add_link_options(-static)
# Windows 10 interfaces; windows.h without winsock 1 and without the min and
# max macros that break std::min and std::max.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED CONFIG)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(re2 REQUIRED CONFIG)

# OpenSSL's static libraries need the socket and certificate store libraries.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt advapi32 user32)

# The same target names the Linux build gets from pkg-config.
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
target_link_libraries(PkgConfig::RE2 INTERFACE re2::re2)
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_compile_definitions(PkgConfig::HTTPLIB INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT)
target_link_libraries(PkgConfig::HTTPLIB INTERFACE OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB ws2_32 crypt32)
find_library(ZENDRY_CTEMPLATE_LIB NAMES ctemplate)
find_path(ZENDRY_CTEMPLATE_INCLUDE ctemplate/template.h)
if(ZENDRY_CTEMPLATE_LIB AND ZENDRY_CTEMPLATE_INCLUDE)
  add_library(PkgConfig::CTEMPLATE INTERFACE IMPORTED)
  target_link_libraries(PkgConfig::CTEMPLATE INTERFACE ${ZENDRY_CTEMPLATE_LIB} Threads::Threads)
  target_include_directories(PkgConfig::CTEMPLATE INTERFACE ${ZENDRY_CTEMPLATE_INCLUDE})
  # ctemplate's Windows branch of its mutex header defines the constant
  # GOOGLE_ONCE_INIT in every object that includes it; the copies are the
  # same value, so the linker may keep any one of them.
  target_link_options(PkgConfig::CTEMPLATE INTERFACE -Wl,--allow-multiple-definition)
endif()

if(ZENDRY_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED CONFIG)
  include(GoogleTest)
  # Tests run through wine (scripts/wine-run.sh), one wine process per test
  # program: starting wine for every single test case would cost more than
  # the tests. The test program's own exit status and output are the result.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh)
  function(gtest_discover_tests target)
    cmake_parse_arguments(ARG "" "DISCOVERY_TIMEOUT;DISCOVERY_MODE" "PROPERTIES;EXTRA_ARGS" ${ARGN})
    add_test(NAME ${target} COMMAND ${target} ${ARG_EXTRA_ARGS})
    if(ARG_PROPERTIES)
      set_tests_properties(${target} PROPERTIES ${ARG_PROPERTIES})
    endif()
    # The limit given is for one test case; here one run holds them all.
    set_tests_properties(${target} PROPERTIES TIMEOUT 1800)
  endfunction()
endif()
