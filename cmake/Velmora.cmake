# Helpers that give every library, test and benchmark the same compile settings.

set(VELMORA_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

function(velmora_apply_settings target)
  target_compile_options(${target} PRIVATE ${VELMORA_WARNINGS})
  # Corrections of Asio templates, in front of the system's headers.
  target_include_directories(${target} BEFORE PRIVATE "${PROJECT_SOURCE_DIR}/runtime/asio_overrides")
  target_compile_definitions(${target} PRIVATE
    BOOST_ASIO_NO_DEPRECATED
    VELMORA_APP_ID="${VELMORA_APP_ID}")
  if(VELMORA_SANITIZE_THREAD)
    target_compile_options(${target} PRIVATE -fsanitize=thread)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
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

# velmora_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library whose public headers are included as "<folder>/<file>.hpp" from the top.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  velmora_apply_settings(${name})
endfunction()

# velmora_test(<name> PREFIX <prefix.> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
function(velmora_test name)
  cmake_parse_arguments(ARG "" "PREFIX;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} velmora_test_support GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  velmora_apply_settings(${name})
  # The fixtures folder reaches tests through the environment, not the compile line, so that objects
  # built in another checkout come from the compiler cache.
  set(props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "VELMORA_FIXTURES_DIR=${PROJECT_SOURCE_DIR}/tests/fixtures")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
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
  velmora_apply_settings(${name})
endfunction()
