# One set of third-party libraries for both builds. Natively they come from
# Debian's -dev packages; for Windows from the prefix that scripts/setup
# cross-builds (QV_WIN_DEPS), found through the same pkg-config names.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

pkg_check_modules(QV_GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(QV_NETTLE REQUIRED IMPORTED_TARGET nettle hogweed)
pkg_check_modules(QV_NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)

add_library(qv_deps_asio INTERFACE)
add_library(qv::asio ALIAS qv_deps_asio)
# asio picks aligned_alloc or operator new for handler memory from a standard
# library macro that exists only after a standard header; a translation unit
# that includes asio first would choose differently from the others. One
# choice for all of them: operator new, which every platform here has.
target_compile_definitions(qv_deps_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(qv_deps_asio INTERFACE Threads::Threads)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # asio looks for clang's coroutines only in their pre-standard form, which
  # clang 16 no longer announces; the standard ones are there (fuzz build).
  target_compile_definitions(qv_deps_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()

add_library(qv_deps_json INTERFACE)
add_library(qv::json ALIAS qv_deps_json)

add_library(qv_deps_fmt INTERFACE)
add_library(qv::fmt ALIAS qv_deps_fmt)

add_library(qv_deps_ngtcp2 INTERFACE)
add_library(qv::ngtcp2 ALIAS qv_deps_ngtcp2)
target_link_libraries(qv_deps_ngtcp2 INTERFACE PkgConfig::QV_NGTCP2 PkgConfig::QV_GNUTLS)

add_library(qv_deps_crypto INTERFACE)
add_library(qv::crypto ALIAS qv_deps_crypto)
target_link_libraries(qv_deps_crypto INTERFACE PkgConfig::QV_GNUTLS PkgConfig::QV_NETTLE)

if(WIN32)
  # Header-only libraries are staged into the prefix so that no host header
  # directory ever lands on the cross compiler's include path.
  target_include_directories(qv_deps_asio SYSTEM INTERFACE "${QV_WIN_DEPS}/include")
  target_compile_definitions(qv_deps_asio INTERFACE _WIN32_WINNT=0x0A00)
  target_link_libraries(qv_deps_asio INTERFACE ws2_32 mswsock)
  target_include_directories(qv_deps_json SYSTEM INTERFACE "${QV_WIN_DEPS}/include")
  target_include_directories(qv_deps_fmt SYSTEM INTERFACE "${QV_WIN_DEPS}/include")
  target_compile_definitions(qv_deps_fmt INTERFACE FMT_HEADER_ONLY)
  target_compile_definitions(qv_deps_ngtcp2 INTERFACE NGTCP2_STATICLIB)
  target_link_libraries(qv_deps_ngtcp2 INTERFACE ws2_32)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
else()
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(fmt 9 REQUIRED)
  target_link_libraries(qv_deps_json INTERFACE nlohmann_json::nlohmann_json)
  target_link_libraries(qv_deps_fmt INTERFACE fmt::fmt)
  find_package(benchmark QUIET)
endif()

# GoogleTest from the sources Debian ships, compiled with this build's flags.
set(QV_GTEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest source tree")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory("${QV_GTEST_SOURCE}" "${CMAKE_BINARY_DIR}/_deps/googletest" EXCLUDE_FROM_ALL SYSTEM)
