cmake_minimum_required(VERSION 3.25)
# Fails when the application or a tool depends on the tests, which a build without tests
# (-DVELMORA_BUILD_TESTS=OFF, as distributions build) leaves out: a file of the source roots that
# includes a header found only under tests/ or GoogleTest's, or a library or program of the source
# roots that links a library defined under tests/ or GoogleTest. The stand-ins velmora-dev runs
# live in tools/stand_ins/, which the tests use as well.
#   cmake -DSOURCE_DIR=<top> -DLINKS=<build>/library_links.cmake -P CheckNoTestParts.cmake

set(roots runtime platform core models providers consent usage capture engines pipeline
    diagnostics state screen updates ui app tools)
# Where the product's builds look for project headers, besides the including file's folder.
set(include_roots "${SOURCE_DIR}/runtime/asio_overrides" "${SOURCE_DIR}" "${SOURCE_DIR}/tools/stand_ins")

set(failures "")
set(count 0)
foreach(root IN LISTS roots)
  file(GLOB_RECURSE files "${SOURCE_DIR}/${root}/*.hpp" "${SOURCE_DIR}/${root}/*.cpp" "${SOURCE_DIR}/${root}/*.h")
  foreach(file IN LISTS files)
    math(EXPR count "${count} + 1")
    file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
    get_filename_component(here "${file}" DIRECTORY)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]+[>\"]")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"].*$" "\\1;\\2" parts "${line}")
      list(GET parts 0 delimiter)
      list(GET parts 1 name)
      if(name MATCHES "^(gtest|gmock)/")
        list(APPEND failures "${rel} includes <${name}>")
        continue()
      endif()
      # The header the compiler would take: the first candidate that exists. A name that starts
      # with tests/ is found through the source root, so where it is found matters, not whether.
      set(found "")
      set(candidates "${here}/${name}")
      foreach(include_root IN LISTS include_roots)
        list(APPEND candidates "${include_root}/${name}")
      endforeach()
      foreach(candidate IN LISTS candidates)
        if(EXISTS "${candidate}" AND NOT IS_DIRECTORY "${candidate}")
          cmake_path(NORMAL_PATH candidate OUTPUT_VARIABLE found)
          break()
        endif()
      endforeach()
      if(found)
        file(RELATIVE_PATH found_rel "${SOURCE_DIR}" "${found}")
        if(found_rel MATCHES "^tests/")
          list(APPEND failures "${rel} includes \"${name}\", a header of the tests (${found_rel})")
        endif()
      elseif(EXISTS "${SOURCE_DIR}/tests/${name}" OR name MATCHES "^tests/")
        list(APPEND failures "${rel} includes \"${name}\", a header of the tests")
      endif()
    endforeach()
  endforeach()
endforeach()

include("${LINKS}")
foreach(target IN LISTS VELMORA_LIBRARIES VELMORA_PROGRAMS)
  set(folder "${folder.${target}}")
  string(REGEX REPLACE "/.*" "" root "${folder}")
  if(NOT root IN_LIST roots)
    continue()
  endif()
  foreach(dependency IN LISTS "links.${target}")
    if(dependency MATCHES "^(GTest::|gtest|gmock)")
      list(APPEND failures "${target} (${folder}) links ${dependency}")
    elseif(DEFINED "folder.${dependency}" AND "${folder.${dependency}}" MATCHES "^tests(/|$)")
      list(APPEND failures "${target} (${folder}) links ${dependency}, a library of the tests (${folder.${dependency}})")
    endif()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "The application or a tool depends on the tests, which a build without tests "
    "leaves out:\n  ${text}\nMove what the tool needs to tools/stand_ins/.")
endif()
message(STATUS "${count} files and every library and program outside tests/ free of the tests' parts")
