# Project-wide compile settings and helpers to declare libraries and tests.
option(QV_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QV_FUZZ "Build the fuzz targets as libFuzzer programs (clang only)" OFF)
option(QV_UNITY_BUILD "Compile each target's sources in a few combined translation units" OFF)
set(QV_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per combined translation unit when QV_UNITY_BUILD is on (0: one per target)")

# Most of a compile here is the same heavy headers (asio, fmt, json,
# GoogleTest) parsed again for every source; combining a target's sources
# parses them once per batch. File-local names must therefore be unique
# within a target. Batches stay small enough that a target's units still
# spread over a few cores.
if(QV_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH_SIZE})
endif()

add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-fdiagnostics-color=always>")
if(QV_SANITIZE AND NOT WIN32)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # asio keeps freed coroutine frames for reuse, so a frame used after it
  # ended is not freed memory to AddressSanitizer: every frame is freed here.
  # Every translation unit must agree, as frames are freed where they end.
  add_compile_definitions(ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
endif()

if(QV_FUZZ)
  # Coverage feedback for every translation unit; only the fuzz programs link
  # libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  # libstdc++ offers std::expected only when __cpp_concepts says 202002; clang
  # 16 to 18 implement what it needs (conditionally trivial special members)
  # but still report 201907.
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts;-D__cpp_concepts=202002L>")
endif()

if(WIN32)
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
  # Keep the C++ runtime inside each executable; only winpthread and the
  # LGPL libraries travel as DLLs.
  add_link_options(-static-libgcc -static-libstdc++)
  # Coroutines in big translation units exceed the default section count.
  add_compile_options(-Wa,-mbig-obj)
endif()

# Warnings for the project's own targets.
function(qv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/QvCrashLines.cmake)

# The longest one test may run before its program's watchdog names it. The
# loopback QUIC program under Wine, loaded beside other work, ran 54 tests in
# 108 s, its slowest about 4 s; the slowest single tests are the end-to-end
# ones, which wait up to 120 s for one program's end and get half their
# program's TIMEOUT (qv_add_test). 120 s leaves a wide margin for the rest.
set(QV_TEST_WATCHDOG_SECONDS 120)

# qv_add_test(<name> LABEL <label> SOURCES <files...> [LIBS <targets...>]
#             [WINE_SKIP <reason>] [NATIVE_ONLY] [WINDOWS_ONLY] [TIMEOUT <seconds>]
#             [LAUNCHER <command...>] [TIMING_SENSITIVE <reason>] [COST <seconds>]
#             [WATCHDOG <seconds>])
# One executable of related cases; ctest runs it natively or under Wine
# (through the toolchain's emulator). WINE_SKIP keeps the test visible in the
# Windows run as disabled, with the reason in its label. LAUNCHER is a native
# command that runs the test program (with the emulator) as its last
# arguments, for fixtures that must run natively beside it. TIMING_SENSITIVE
# adds the label `timing`: cases whose deadlines a loaded machine can miss,
# which scripts/test runs a second time when they fail without a crash; the
# reason is kept in the test's QV_TIMING_REASON property and shown when
# configuring. COST (by default the TIMEOUT) orders a parallel ctest run: a
# fresh build folder has no timings of its own, and the long programs must
# start first. WATCHDOG is the longest one test may run, and so a suite's or
# global environment's set-up or teardown, and the program's end after its
# tests (by default QV_TEST_WATCHDOG_SECONDS, or half the TIMEOUT when that is
# more): past it, or near the TIMEOUT, the program's watchdog names what hangs
# and ends the program as a crash
# (libs/qv-testing/include/qv/testing/test_watchdog.hpp).
function(qv_add_test name)
  cmake_parse_arguments(T "NATIVE_ONLY;WINDOWS_ONLY" "LABEL;WINE_SKIP;TIMEOUT;TIMING_SENSITIVE;COST;WATCHDOG" "SOURCES;LIBS;LAUNCHER" ${ARGN})
  if(T_NATIVE_ONLY AND WIN32)
    return()
  endif()
  if(T_WINDOWS_ONLY AND NOT WIN32)
    return()
  endif()
  if(NOT T_LABEL)
    message(FATAL_ERROR "qv_add_test(${name}) needs a LABEL")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_WATCHDOG)
    # The programs given a long TIMEOUT hold the end-to-end tests, whose
    # single tests wait up to 120 s for one program's end: half their TIMEOUT.
    math(EXPR T_WATCHDOG "${T_TIMEOUT} / 2")
    if(T_WATCHDOG LESS QV_TEST_WATCHDOG_SECONDS)
      set(T_WATCHDOG ${QV_TEST_WATCHDOG_SECONDS})
    endif()
  endif()
  # The program's limits, in a source of its own (kept out of the unity
  # batches, which stay as they were).
  set(limits ${CMAKE_CURRENT_BINARY_DIR}/${name}_watchdog_limits.cpp)
  file(CONFIGURE OUTPUT ${limits} CONTENT "#include \"qv/testing/test_watchdog.hpp\"
const qv::testing::WatchdogLimits qv::testing::test_watchdog_limits{std::chrono::seconds{${T_WATCHDOG}}, std::chrono::seconds{${T_TIMEOUT}}};
")
  set_source_files_properties(${limits} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  add_executable(${name} ${T_SOURCES} ${limits})
  qv_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock qv::testing-main)
  if(T_LAUNCHER)
    add_test(NAME ${name} COMMAND ${T_LAUNCHER} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set(labels ${T_LABEL})
  if(WIN32)
    list(APPEND labels wine)
  else()
    list(APPEND labels native)
  endif()
  if(T_TIMING_SENSITIVE)
    list(APPEND labels timing)
  endif()
  if(NOT T_COST)
    set(T_COST ${T_TIMEOUT})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} COST ${T_COST})
  if(WIN32)
    qv_wine_crash_expression(${name})
  endif()
  if(T_TIMING_SENSITIVE)
    set_property(TEST ${name} PROPERTY QV_TIMING_REASON "${T_TIMING_SENSITIVE}")
    message(STATUS "${name}: timing-sensitive: ${T_TIMING_SENSITIVE}")
  endif()
  if(WIN32 AND T_WINE_SKIP)
    set_tests_properties(${name} PROPERTIES DISABLED TRUE)
    set_property(TEST ${name} APPEND PROPERTY LABELS "wine-skip")
    message(STATUS "${name}: not run under Wine: ${T_WINE_SKIP}")
  endif()
endfunction()

# The test signalling server (tests/signal-server) runs natively beside every
# test program that needs it, also beside the Windows programs under Wine, and
# hands them its control port in QV_TEST_SIGNAL_CONTROL: LAUNCHER ${QV_TEST_SIGNAL_LAUNCHER}.
set(QV_TEST_SIGNAL_LAUNCHER /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/signal-server/with_server.py --)
# The project's own server (apps/qv-signal-server) in its place, on loopback
# with a certificate made by its --new-cert: LAUNCHER ${QV_REAL_SIGNAL_LAUNCHER}.
# It is a native program: the Windows build takes the native build's.
if(WIN32)
  set(QV_NATIVE_SIGNAL_SERVER "${CMAKE_SOURCE_DIR}/build/native/apps/qv-signal-server/qv-signal-server"
    CACHE FILEPATH "The native qv-signal-server that the Windows tests meet through")
  set(qv_real_signal_server ${QV_NATIVE_SIGNAL_SERVER})
else()
  set(qv_real_signal_server $<TARGET_FILE:qv-signal-server>)
endif()
set(QV_REAL_SIGNAL_LAUNCHER /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/signal-server/with_server.py
  --real ${qv_real_signal_server})

# qv_test_again(<test> <name> <arguments...>): a second ctest row of the test
# program of <test> (made by qv_add_test), run as <arguments...> followed by
# the program (through the emulator), with the first row's labels, limits and
# crash lines.
function(qv_test_again test name)
  get_test_property(${test} LABELS labels)
  get_test_property(${test} TIMEOUT timeout)
  get_test_property(${test} COST cost)
  get_test_property(${test} QV_TIMING_REASON timing)
  add_test(NAME ${name} COMMAND ${ARGN} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${test}>)
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} COST ${cost})
  if(timing)
    set_property(TEST ${name} PROPERTY QV_TIMING_REASON "${timing}")
  endif()
  if(WIN32)
    qv_wine_crash_expression(${name})
  endif()
endfunction()

# qv_add_bench(<name> SOURCES <files...> [LIBS <targets...>]): a native
# benchmark program that prints its figures; never part of ctest.
function(qv_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(WIN32)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  qv_warnings(${name})
  target_link_libraries(${name} PRIVATE ${B_LIBS})
endfunction()

# qv_platform_sources(<target> <stems...>): adds <stem>_win.cpp on Windows and
# <stem>_posix.cpp elsewhere, one implementation file per platform.
function(qv_platform_sources target)
  foreach(stem IN LISTS ARGN)
    if(WIN32)
      target_sources(${target} PRIVATE ${stem}_win.cpp)
    else()
      target_sources(${target} PRIVATE ${stem}_posix.cpp)
    endif()
  endforeach()
endfunction()
