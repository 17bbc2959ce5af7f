# One static library per subsystem folder. Each folder's CMakeLists.txt calls
# zarn_library(DEPS <lower subsystem targets> [PRIVATE_DEPS <targets>]
# [LIBS <system libs>] [EXCLUDE <file names>]); the target name comes from the folder path:
# src/net/message -> zarn_net_message. DEPS are the libraries the folder's
# headers include (linked PUBLIC), PRIVATE_DEPS those only its .cc files
# include. EXCLUDE names sources of the folder that a target of their own
# builds. scripts/check-includes holds the include graph to these lists.

set(ZARN_WARNINGS -Wall -Wextra)
if(ZARN_WERROR)
  list(APPEND ZARN_WARNINGS -Werror)
endif()
# Under AddressSanitizer gcc's flow analysis sees through the instrumentation
# into std::regex and reports maybe-uninitialized values that are not there;
# the plain build keeps the warning.
if(ZARN_SANITIZE AND NOT ZARN_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND ZARN_WARNINGS -Wno-maybe-uninitialized)
endif()

function(zarn_target_name out dir base)
  file(RELATIVE_PATH rel ${base} ${dir})
  string(REPLACE "/" "_" rel "${rel}")
  set(${out} "zarn_${rel}" PARENT_SCOPE)
endfunction()

# Adds every CMakeLists.txt below `dir` (not `dir` itself), so a new folder
# joins the build without touching a shared list.
function(zarn_add_all_subdirs dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(d ${l} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()

function(zarn_library)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;LIBS;EXTRA_SOURCES;EXCLUDE" ${ARGN})
  zarn_target_name(name ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  # A folder's main.cc is its program, not part of its library.
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  foreach(f IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  add_library(${name} STATIC ${srcs} ${ARG_EXTRA_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${ZARN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_LIBS})
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
  zarn_check_headers(${name})
  set(ZARN_LAST_TARGET ${name} PARENT_SCOPE)
endfunction()

# Every header of the library compiled alone (twice, so a missing
# #pragma once shows too), with the library's own include paths and
# warnings: a header that leans on what its includer happened to include
# before it fails here. Built by the `checkheaders` target, not by default.
function(zarn_check_headers lib)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(NOT headers)
    return()
  endif()
  set(tus "")
  foreach(h IN LISTS headers)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${h})
    string(REPLACE "/" "_" stem "${rel}")
    set(tu ${CMAKE_CURRENT_BINARY_DIR}/checkheaders/${stem}.cc)
    file(CONFIGURE OUTPUT ${tu} CONTENT "#include \"${rel}\"\n#include \"${rel}\"\n" @ONLY)
    list(APPEND tus ${tu})
  endforeach()
  add_library(${lib}_checkheaders OBJECT EXCLUDE_FROM_ALL ${tus})
  # Never linked or run: only whether each header compiles alone matters, so
  # neither the optimiser nor debug information is worth their time here.
  target_compile_options(${lib}_checkheaders PRIVATE ${ZARN_WARNINGS} -O0 -g0)
  target_link_libraries(${lib}_checkheaders PRIVATE ${lib})
  if(NOT TARGET checkheaders)
    add_custom_target(checkheaders)
  endif()
  add_dependencies(checkheaders ${lib}_checkheaders)
endfunction()

# The paths a test target's code is given by definition, each NAME=target:TGT
# (the file a target builds), NAME=source:REL (below the source tree) or
# NAME=build:REL (below the build folder; "" is the folder itself). The
# definitions hold paths relative to those folders, which the test finds
# when it runs (tests/support/built_paths.h): an absolute path in a
# definition made every clone's compile of the test a new one to the
# compiler cache, the whole suite's daemon tests in a clean clone.
function(zarn_test_paths target scope)
  set(defs "")
  foreach(d IN LISTS ARGN)
    if(NOT d MATCHES "^([A-Z0-9_]+)=(target|source|build):(.*)$")
      message(FATAL_ERROR "zarn_test_paths: '${d}' is not NAME=target:TGT, NAME=source:REL or NAME=build:REL")
    endif()
    if(CMAKE_MATCH_2 STREQUAL "target")
      list(APPEND defs
           "${CMAKE_MATCH_1}=ZarnBuildPath(\"$<PATH:RELATIVE_PATH,$<TARGET_FILE:${CMAKE_MATCH_3}>,${PROJECT_BINARY_DIR}>\")")
    elseif(CMAKE_MATCH_2 STREQUAL "source")
      list(APPEND defs "${CMAKE_MATCH_1}=ZarnSourcePath(\"${CMAKE_MATCH_3}\")")
    else()
      list(APPEND defs "${CMAKE_MATCH_1}=ZarnBuildPath(\"${CMAKE_MATCH_3}\")")
    endif()
  endforeach()
  target_compile_definitions(${target} ${scope} ${defs})
  # One option of two words: the options of a target and its libraries are
  # merged without repeats word by word.
  target_compile_options(${target} ${scope} "SHELL:-include ${PROJECT_SOURCE_DIR}/tests/support/built_paths.h")
endfunction()

# One test binary per tests/ folder: tests/net/message -> test_net_message,
# linked against the matching library unless DEPS says otherwise.
function(zarn_tests)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" rel "${rel}")
  set(name test_${rel})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${ZARN_WARNINGS})
  if(NOT ARG_DEPS)
    set(ARG_DEPS zarn_${rel})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ${ARG_LIBS} zarn_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

function(zarn_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${ZARN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
