# zendry_module(DEPS <targets>... [RECURSE] [POSIX <files>...] [WINDOWS <files>...])
#
# Turns the current source folder into one module: its *.cpp files (tests and
# main programs aside) become the static library zendry_<path>, where <path>
# is the folder below src/ with "/" replaced by "_" (src/sync/changelog gives
# zendry_sync_changelog), and its *_test.cpp files become the test program
# <path>_test, linked with the library and GoogleTest and registered with
# CTest. RECURSE takes the sources of sub-folders into the same library.
#
# Platform files (*_posix.cpp, *_inotify.cpp, *_win32.cpp) are never
# globbed: a module names them under POSIX or WINDOWS (relative to its
# folder) and only the list for the platform being built is compiled. Tests
# of one platform's files end in _posix_test.cpp, _inotify_test.cpp or
# _win32_test.cpp and are built only on that platform.
function(zendry_module)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS;POSIX;WINDOWS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  if(ARG_RECURSE)
    file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  set(srcs "")
  set(tests "")
  if(WIN32)
    set(other_platform "_(posix|inotify)_test\\.cpp$")
  else()
    set(other_platform "_win32_test\\.cpp$")
  endif()
  foreach(f ${all})
    if(f MATCHES "${other_platform}")
      # a test of the other platform's files
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(NOT f MATCHES "/main\\.cpp$" AND NOT f MATCHES "_(posix|inotify|win32)\\.cpp$")
      list(APPEND srcs ${f})
    endif()
  endforeach()
  if(WIN32)
    set(platform ${ARG_WINDOWS})
  else()
    set(platform ${ARG_POSIX})
  endif()
  foreach(f ${platform})
    list(APPEND srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  if(srcs)
    add_library(zendry_${name} STATIC ${srcs})
    target_include_directories(zendry_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(zendry_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(zendry_${name} INTERFACE)
    target_include_directories(zendry_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(zendry_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(tests AND ZENDRY_BUILD_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE zendry_${name} zendry_testutil GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      ZENDRY_BINARY_DIR="${PROJECT_BINARY_DIR}" ZENDRY_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
