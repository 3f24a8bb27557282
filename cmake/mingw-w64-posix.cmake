# Cross-compiles for 64-bit Windows with the posix-thread flavour of MinGW-w64
# (std::thread, std::mutex and coroutines need it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT QV_WIN_DEPS AND DEFINED ENV{QV_WIN_DEPS})
  set(QV_WIN_DEPS "$ENV{QV_WIN_DEPS}")
endif()
# By hand without QV_WIN_DEPS: the folder the last scripts/setup on this
# machine set up (scripts/test and scripts/build name the one their clone needs).
if(NOT QV_WIN_DEPS)
  if(DEFINED ENV{QV_CACHE} AND NOT "$ENV{QV_CACHE}" STREQUAL "")
    set(QV_WIN_DEPS "$ENV{QV_CACHE}/mingw-current")
  else()
    set(QV_WIN_DEPS "/var/cache/quillvane/mingw-current")
  endif()
endif()
set(QV_WIN_DEPS "${QV_WIN_DEPS}" CACHE PATH "Prefix of the cross-built Windows dependencies (scripts/setup)")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${QV_WIN_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} "${QV_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
