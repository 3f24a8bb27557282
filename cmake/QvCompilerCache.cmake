# Every compile goes through ccache when it is installed (scripts/setup
# installs it). The cache lives beside the dependency cache, outside the
# clone, and its keys name files relative to the source root, so a fresh clone
# in any folder finds what earlier builds of the same sources left there.
# A launcher given on the command line or by the environment wins.
find_program(QV_CCACHE ccache)
if(QV_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT DEFINED ENV{CMAKE_CXX_COMPILER_LAUNCHER})
  if(DEFINED ENV{QV_CACHE} AND NOT "$ENV{QV_CACHE}" STREQUAL "")
    set(qv_ccache_default "$ENV{QV_CACHE}/ccache")
  else()
    set(qv_ccache_default "/var/cache/quillvane/ccache")
  endif()
  set(QV_CCACHE_DIR "${qv_ccache_default}" CACHE PATH "ccache's cache folder (shared by every clone on the machine)")
  # pch_defines and time_macros let precompiled headers hit; the include file
  # times do not matter for sources that only change by checkout.
  set(qv_ccache_launcher
    "${CMAKE_COMMAND}" -E env
    "CCACHE_DIR=${QV_CCACHE_DIR}"
    "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}"
    CCACHE_NOHASHDIR=1
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    "${QV_CCACHE}")
  # __FILE__ (every test assertion uses it) names sources relative to the
  # source root: the combined sources of a unity build include their members
  # by absolute path, so with the clone's folder in the expansion a clone in
  # another folder could not reuse a single test's object.
  add_compile_options("-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=")
  set(CMAKE_C_COMPILER_LAUNCHER ${qv_ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${qv_ccache_launcher})
  message(STATUS "Compiler cache: ${QV_CCACHE_DIR}")
endif()
