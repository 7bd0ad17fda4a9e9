# Helpers that give every library, test and benchmark the same compile settings.

set(VELMORA_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# velmora_compile_settings(<target> [KIND library|test|benchmark])
# Settings that every unit compiles with, the units that make the precompiled headers included: a
# precompiled header serves only units whose macros and code-generation flags match its own.
function(velmora_compile_settings target)
  cmake_parse_arguments(ARG "" "KIND" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${VELMORA_WARNINGS}
    # Every program here is multi-threaded; some pkg-config files add -pthread (and with it
    # _REENTRANT) to a few targets only, which would keep their units off the shared headers.
    -pthread)
  # Corrections of Asio templates, in front of the system's headers.
  target_include_directories(${target} BEFORE PRIVATE "${PROJECT_SOURCE_DIR}/runtime/asio_overrides")
  target_compile_definitions(${target} PRIVATE
    BOOST_ASIO_NO_DEPRECATED
    # Asio's and Beast's own functions are compiled once, in velmora_boost_asio and
    # velmora_boost_beast, instead of in every unit that includes them.
    BOOST_ASIO_SEPARATE_COMPILATION
    BOOST_BEAST_SEPARATE_COMPILATION
    ${VELMORA_PCH_DEFINITIONS}
    # No Qt keyword macros: `emit` would rewrite Asio's cancellation signals' emit() in any unit or
    # batch where a Qt header comes first. Qt code spells them Q_EMIT, Q_SIGNALS, Q_SLOTS.
    QT_NO_KEYWORDS
    VELMORA_APP_ID="${VELMORA_APP_ID}")
  target_link_libraries(${target} PRIVATE Threads::Threads)
  # Line tables and function names (backtraces, crash reports, sanitizer reports) without the full
  # debug information, which costs a quarter to a third of a unit's compile time. A Debug build
  # has it all.
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  if(VELMORA_PRODUCT_OPTIMIZATION AND NOT ARG_KIND STREQUAL "test")
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:${VELMORA_PRODUCT_OPTIMIZATION}>)
  endif()
  if(ARG_KIND STREQUAL "test")
    # Test code optimises only what keeps it debuggable: a third cheaper to compile than -O2, and
    # the product code it tests keeps the product's optimisation.
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og>)
    # GoogleTest's macros, which the tests' precompiled header was made with.
    target_link_libraries(${target} PRIVATE GTest::gtest)
  endif()
  if(VELMORA_SANITIZE_THREAD)
    target_compile_options(${target} PRIVATE -fsanitize=thread)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

# velmora_apply_settings(<target> [KIND library|test|benchmark])
# The common settings, Asio's compiled functions, and the precompiled headers of the target's kind
# (product code and benchmarks share one; tests add GoogleTest). Targets in the Qt folders (app/,
# ui/, screen/windows/ and their tests) use a second pair made as position-independent code.
function(velmora_apply_settings target)
  cmake_parse_arguments(ARG "" "KIND" "" ${ARGN})
  get_target_property(source_dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${source_dir}")
  if(NOT ARG_KIND)
    # Test support libraries under tests/ are compiled as tests.
    if(folder MATCHES "^tests(/|$)")
      set(ARG_KIND test)
    else()
      set(ARG_KIND library)
    endif()
  endif()
  velmora_compile_settings(${target} KIND ${ARG_KIND})
  target_link_libraries(${target} PRIVATE velmora_boost_asio)
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  set(pch library)
  if(ARG_KIND STREQUAL "test")
    set(pch test)
  endif()
  if(folder MATCHES "^(tests/)?(app|ui|screen/windows)(/|$)")
    # Qt requires position-independent code (-fPIC, also in programs) of the targets that link it;
    # the Qt folders' targets all compile so, with precompiled headers made the same way.
    target_compile_options(${target} PRIVATE -fPIC)
    string(APPEND pch _pic)
  endif()
  target_precompile_headers(${target} REUSE_FROM velmora_pch_${pch})
endfunction()

# Adds every directory below ROOT (relative to the top source folder) that holds a CMakeLists.txt.
function(velmora_add_subdirectories_below root)
  set(base "${PROJECT_SOURCE_DIR}/${root}")
  if(NOT IS_DIRECTORY "${base}")
    return()
  endif()
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}" "${base}/*CMakeLists.txt")
  list(SORT lists)
  foreach(file IN LISTS lists)
    get_filename_component(dir "${file}" DIRECTORY)
    add_subdirectory("${PROJECT_SOURCE_DIR}/${dir}" "${PROJECT_BINARY_DIR}/${dir}")
  endforeach()
endfunction()

# velmora_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [BATCH n])
# A static library whose public headers are included as "<folder>/<file>.hpp" from the top.
# BATCH: files per batch when libraries are batched, for a library whose files are each so heavy
# that the usual batch would make one unit hold up a two-core build.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "BATCH" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  velmora_apply_settings(${name})
  if(VELMORA_UNITY_LIBRARIES)
    if(NOT ARG_BATCH)
      set(ARG_BATCH ${VELMORA_LIBRARY_UNITY_BATCH_SIZE})
    endif()
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_BATCH})
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Libraries' files compiled together in batches share their template instantiations (Asio's
# coroutines, Beast, Boost.JSON): measured on the heaviest libraries, a batch costs 40-70 % less
# than its files one by one, and a batch of eight a quarter to a third less than two of four.
# scripts/test.sh turns it on.
option(VELMORA_UNITY_LIBRARIES "Compile each library's files together in batches" OFF)
set(VELMORA_LIBRARY_UNITY_BATCH_SIZE 8 CACHE STRING "Files per batch of a library")
option(VELMORA_UNITY_TESTS "Compile each test program's files together in batches" ON)
# The test programs that scripts/test.sh's ThreadSanitizer pass builds and runs. When that pass
# runs, the main build leaves them out (they stay defined, outside `all`, with no tests listed): each
# of their tests runs once, under ThreadSanitizer, instead of being compiled and run twice. A program
# with tests labelled `without-tsan` stays in the main build.
option(VELMORA_TSAN_PROGRAMS_APART "Leave the ThreadSanitizer pass's test programs out of this build" OFF)
set(_velmora_tsan_list "${PROJECT_SOURCE_DIR}/scripts/tsan-tests.txt")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_velmora_tsan_list}")
file(STRINGS "${_velmora_tsan_list}" _velmora_tsan_lines)
set(VELMORA_TSAN_PROGRAMS "")
foreach(line IN LISTS _velmora_tsan_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  if(line MATCHES "^[ \t]*([A-Za-z0-9_]+)")
    list(APPEND VELMORA_TSAN_PROGRAMS "${CMAKE_MATCH_1}")
  endif()
endforeach()
set(VELMORA_TEST_UNITY_BATCH_SIZE 8 CACHE STRING "Files per batch of a test program")

# What a test holds while it runs, as CTest resources (scripts/test.sh writes the file that lists them:
# `cores`, a slot per core, and VELMORA_TEST_WAITS slots of `waits`; a bare `ctest` has none and
# ignores them). A test holds a core unless it says otherwise. One that mostly waits (a player held
# paused, a hold past a deadline) holds a slot of `waits` instead, so that on a small machine it
# runs beside the others rather than keep a core idle. One that keeps every core busy with a load
# of its own holds two cores and every slot of `waits`: on two cores it runs alone, and never
# beside a waiting test, which would wait under twice the load it was written for.
set(VELMORA_TEST_WAITS 8)
set(VELMORA_TEST_HOLDS_A_CORE "cores:1")
set(VELMORA_TEST_MOSTLY_WAITS "waits:1")
set(VELMORA_TEST_LOADS_THE_MACHINE "cores:2,waits:${VELMORA_TEST_WAITS}")

# Every test of the calling folder's add_test() that names no resources holds a core; call at the
# end of a folder's list file (GoogleTest programs get theirs from velmora_test).
function(velmora_tests_hold_a_core)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} RESOURCE_GROUPS groups)
    if(NOT groups)
      set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS ${VELMORA_TEST_HOLDS_A_CORE})
    endif()
  endforeach()
endfunction()

# velmora_test(<name> PREFIX <prefix.> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s]
#              [SEPARATE <source>...] [SERIAL] [LOCKS <resource>...])
# SEPARATE names sources that compile alone instead of in a batch: files whose test-local names
# (anonymous namespace) repeat those of another file of the program. SERIAL runs the program's
# tests while no other test runs: end-to-end tests whose rounds must finish within their limit
# even under ThreadSanitizer. LOCKS names shared services whose tests must not overlap with other
# tests naming the same lock.
function(velmora_test name)
  cmake_parse_arguments(ARG "SERIAL" "PREFIX;TIMEOUT" "SOURCES;DEPS;LABELS;SEPARATE;LOCKS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(apart OFF)
  if(VELMORA_TSAN_PROGRAMS_APART AND name IN_LIST VELMORA_TSAN_PROGRAMS AND NOT "without-tsan" IN_LIST ARG_LABELS)
    set(apart ON)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} velmora_test_support velmora_crash_report GTest::gmock
    GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  velmora_apply_settings(${name} KIND test)
  # A test program's files share most of their template instantiations (GoogleTest, the runtime's
  # coroutines, the code under test): compiled together in small batches, each is instantiated
  # once per batch instead of once per file: eight files together cost 15-30 % less than two
  # batches of four. Batches stay small enough that no unit grows long enough to hold up a two-core
  # build.
  if(VELMORA_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMORA_TEST_UNITY_BATCH_SIZE})
    # GCC takes every batched file for a header and warns of each test-local (anonymous namespace)
    # type that a template instantiates; product code keeps the warning.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    if(ARG_SEPARATE)
      set_source_files_properties(${ARG_SEPARATE} TARGET_DIRECTORY ${name}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
  # The fixtures folder reaches tests through the environment, not the compile line, so that objects
  # built in another checkout come from the compiler cache.
  set(props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "VELMORA_FIXTURES_DIR=${PROJECT_SOURCE_DIR}/tests/fixtures"
    RESOURCE_GROUPS ${VELMORA_TEST_HOLDS_A_CORE})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_LOCKS)
    list(APPEND props RESOURCE_LOCK "${ARG_LOCKS}")
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(VELMORA_SANITIZE_THREAD)
    # GCC 12's ThreadSanitizer aborts at start on kernels with large mmap randomisation; the test
    # list is read from the program as it is built, so it runs without randomisation there too.
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR "setarch;${CMAKE_HOST_SYSTEM_PROCESSOR};-R")
  endif()
  if(apart)
    return()
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${ARG_PREFIX}" DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ${props})
endfunction()

# velmora_benchmark(<name> SOURCES ... [DEPS ...])
function(velmora_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  # The product code's precompiled headers: a few benchmark units do not repay one of their own.
  velmora_apply_settings(${name} KIND benchmark)
endfunction()

# The macros that the targets of Boost.JSON, fmt and spdlog define, for every unit alike: the first
# two are in the precompiled headers, whose users must all see the same macros; without spdlog's, a
# unit that reaches <spdlog/spdlog.h> through a project header (the log layer, the tests' log
# capture) compiles all of spdlog's implementation as if it were header-only.
set(VELMORA_PCH_DEFINITIONS "")
foreach(dep Boost::json Boost::container fmt::fmt spdlog::spdlog)
  if(TARGET ${dep})
    list(APPEND VELMORA_PCH_DEFINITIONS "$<TARGET_PROPERTY:${dep},INTERFACE_COMPILE_DEFINITIONS>")
  endif()
endforeach()

# --- Compiled once for the whole project -------------------------------------------------------

set(_velmora_units "${CMAKE_CURRENT_LIST_DIR}/units")

# Asio's functions (scheduler, reactor, strands, errors, ...) for every target.
add_library(velmora_boost_asio STATIC "${_velmora_units}/boost_asio.cpp")
velmora_compile_settings(velmora_boost_asio)

# Beast's functions and Asio's TLS layer over OpenSSL, for the targets that speak HTTP or
# WebSocket (they link velmora_platform_net).
add_library(velmora_boost_beast STATIC "${_velmora_units}/boost_beast.cpp")
velmora_compile_settings(velmora_boost_beast)
target_link_libraries(velmora_boost_beast PUBLIC velmora_boost_asio OpenSSL::SSL OpenSSL::Crypto)

# --- Precompiled headers -----------------------------------------------------------------------
# Only headers of the standard library and of third-party libraries: a project header in them
# would rebuild every unit on each change and hide a missing include. One target per kind owns the
# precompiled header; every other target of that kind reuses it, so all of them must compile with
# the same macros and code-generation flags (velmora_compile_settings). GCC refuses a precompiled
# header made with other flags (-Winvalid-pch, an error under -Werror, names the macro or flag):
# give the macro to every unit in velmora_compile_settings, or set the target's
# DISABLE_PRECOMPILE_HEADERS property when it cannot share them.
set(VELMORA_PCH_LIBRARY_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <deque> <exception> <expected>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <span> <stdexcept> <string>
  <string_view> <system_error> <thread> <unordered_map> <unordered_set> <utility> <variant> <vector>
  <boost/system/error_code.hpp>
  <boost/asio/any_io_executor.hpp>
  <boost/asio/awaitable.hpp>
  <boost/asio/bind_cancellation_slot.hpp>
  <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp>
  <boost/asio/dispatch.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp>
  <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/container_hash/hash.hpp>
  <boost/json.hpp>
  <boost/uuid/uuid.hpp>
  <fmt/format.h>)
set(VELMORA_PCH_TEST_HEADERS ${VELMORA_PCH_LIBRARY_HEADERS} <gtest/gtest.h>)
set(VELMORA_PCH_LIBRARY_PIC_HEADERS ${VELMORA_PCH_LIBRARY_HEADERS})
set(VELMORA_PCH_TEST_PIC_HEADERS ${VELMORA_PCH_TEST_HEADERS})
set(VELMORA_PCH_KINDS library library_pic)
if(VELMORA_BUILD_TESTS)
  list(APPEND VELMORA_PCH_KINDS test test_pic)
endif()

set(_velmora_pch_source "${PROJECT_BINARY_DIR}/velmora_pch.cpp")
file(CONFIGURE OUTPUT "${_velmora_pch_source}" CONTENT "// Owner of a precompiled header.\n")
foreach(kind IN LISTS VELMORA_PCH_KINDS)
  add_library(velmora_pch_${kind} OBJECT "${_velmora_pch_source}")
  string(REGEX REPLACE "_pic$" "" base_kind "${kind}")
  velmora_compile_settings(velmora_pch_${kind} KIND ${base_kind})
  if(NOT kind STREQUAL base_kind)
    target_compile_options(velmora_pch_${kind} PRIVATE -fPIC)
  endif()
  target_link_libraries(velmora_pch_${kind} PRIVATE Boost::headers Boost::json fmt::fmt)
  string(TOUPPER "${kind}" upper)
  foreach(header IN LISTS VELMORA_PCH_${upper}_HEADERS)
    target_precompile_headers(velmora_pch_${kind} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
endforeach()

# --- GCC 12 false positives that these measures bring out, marked per unit ------------------------
# velmora_gcc12_coroutine_frames(<source>...): with Asio's functions compiled apart, GCC 12 no
# longer sees that a coroutine frame's operator new and operator delete belong together and reports
# -Wmismatched-new-delete for some units full of coroutines.
function(velmora_gcc12_coroutine_frames)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-mismatched-new-delete)
  endif()
endfunction()

# velmora_without_precompiled_headers(<source>...): code inlined from a standard header that came
# from the precompiled header is no longer treated as a system header's, so GCC 12's
# -Warray-bounds/-Wstringop-overflow false positives inside std::string surface in a few units;
# those compile without it.
function(velmora_without_precompiled_headers)
  set_property(SOURCE ${ARGN} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
endfunction()
