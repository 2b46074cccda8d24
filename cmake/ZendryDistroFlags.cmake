# Optimised Linux builds (the ones that are installed and packaged) take the
# distribution's hardening flags from dpkg-buildflags, as a Debian package
# build would: stack protector, _FORTIFY_SOURCE, format-string checks, full
# RELRO and immediate binding (hardening=+all). They go in front of the
# build type's own flags, so -O3 of a Release build still wins over -O2.
#
# Debug, sanitizer and fuzz builds are left alone: _FORTIFY_SOURCE needs an
# optimised build, and its checked functions hide calls from the sanitizers.
option(ZENDRY_DISTRO_FLAGS "Build optimised programs with the hardening flags of dpkg-buildflags" ON)

if(NOT ZENDRY_DISTRO_FLAGS OR WIN32 OR ZENDRY_SANITIZE OR ZENDRY_FUZZ
   OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  return()
endif()
find_program(DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS_PROGRAM)
  message(STATUS "dpkg-buildflags not found: built without the distribution's hardening flags")
  return()
endif()

# Reads one flag set; run from the source folder so that -ffile-prefix-map
# maps the sources to "." (the debug information names no build machine).
function(zendry_dpkg_buildflags name out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      ${DPKG_BUILDFLAGS_PROGRAM} --get ${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${name} failed (${status})")
  endif()
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

zendry_dpkg_buildflags(CPPFLAGS distro_cppflags)
zendry_dpkg_buildflags(CXXFLAGS distro_cxxflags)
zendry_dpkg_buildflags(LDFLAGS distro_ldflags)
set(CMAKE_CXX_FLAGS "${distro_cppflags} ${distro_cxxflags} ${CMAKE_CXX_FLAGS}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS "${distro_ldflags} ${CMAKE_${kind}_LINKER_FLAGS}")
endforeach()
message(STATUS "Distribution flags: ${distro_cppflags} ${distro_cxxflags} | ${distro_ldflags}")
