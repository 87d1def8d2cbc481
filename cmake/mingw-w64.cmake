# Cross-building for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which
# std::thread and std::mutex need). Libraries built for Windows (Qt, GoogleTest, the Firebird
# headers) are found only under the folders named in LOMAXIT_WIN_ROOTS (a ;-list, also read
# from the environment), never under the host's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT DEFINED LOMAXIT_WIN_ROOTS AND DEFINED ENV{LOMAXIT_WIN_ROOTS})
  set(LOMAXIT_WIN_ROOTS "$ENV{LOMAXIT_WIN_ROOTS}")
endif()
# try_compile projects read this file again: hand the roots on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LOMAXIT_WIN_ROOTS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${LOMAXIT_WIN_ROOTS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
