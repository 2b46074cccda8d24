# Cross-builds for 64-bit Windows with Debian's mingw-w64 (the "posix"
# flavour, whose libstdc++ has std::thread). The third-party libraries come
# from the prefix scripts/windows-deps.sh prints: pass it as
# -DZENDRY_WIN_DEPS=<prefix> or in the environment variable of that name.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZENDRY_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZENDRY_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZENDRY_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ZENDRY_MINGW}-windres)

if(NOT ZENDRY_WIN_DEPS AND DEFINED ENV{ZENDRY_WIN_DEPS})
  set(ZENDRY_WIN_DEPS "$ENV{ZENDRY_WIN_DEPS}")
endif()
# try_compile projects read this file again; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZENDRY_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${ZENDRY_MINGW} ${ZENDRY_WIN_DEPS})
set(CMAKE_PREFIX_PATH ${ZENDRY_WIN_DEPS})
# Programs run on the build machine; libraries and headers come only from
# the Windows prefixes, never from the Linux system.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
