# Precompiled headers: the headers nearly every object parses (the standard library, fmt, the
# SQL value, syntax-tree and typed-expression headers, GoogleTest for tests) are compiled once per
# set of flags and reused by every target of that set, instead of being parsed again by each unity
# file (a tenth to a fifth of its compile; a benchmark program's single file saves more).
#
# A target gets only headers of its own level or below (see scripts/check_includes.sh), so a
# precompiled header never makes visible what a file may not include:
#   base      the standard library and fmt: common, core, the SQL folders below the evaluator,
#             the DataFrame engine and whatever is not named below
#   executor  + the value, syntax-tree, typed-expression, catalog metadata, table storage and
#             planner headers and the engine's error: the evaluator, executor, COPY, the
#             embedded API, the Python libraries and the benchmarks' support library
# The catalog, full-text, function and storage libraries and the planner, type checker and query
# blocks had precompiled headers of their own levels too (the executor's list up to the catalog
# metadata, and up to the planner): with five objects each, those cost more than they saved in
# a cold build (writing a 200-290 MB header took 17-28 s; each object saved 1-5 s of parsing).
# Test binaries and their support libraries share one (executor level with GoogleTest, at the test
# code's flags) and the other programs one more (executor level, position-independent executables).
# Targets with compile options of their own, targets that do not link fmt (the headers are built
# with its FMT_SHARED, without which GCC refuses them and parses their whole text instead: the
# parser's tests, the Python binding layer) and the parser library (it includes nothing of the tree)
# compile without.
#
# Warnings inside those headers are reported once, when the header is precompiled. A file that
# forgot to include one of them still compiles (as in a unity batch after a file that includes
# it): -DMORVEL_PCH=OFF -DCMAKE_UNITY_BUILD=OFF compiles every file from its own includes only.
# The fuzz build (clang) uses none.
# On by default; -DMORVEL_PCH=OFF (CMAKE_FLAGS=-DMORVEL_PCH=OFF make test) builds without.
option(MORVEL_PCH "Precompile the headers that nearly every source includes" ON)

set(morvel_pch_base
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <expected> <functional>
  <limits> <map> <memory> <mutex> <optional> <span> <string> <string_view> <unordered_map>
  <utility> <variant> <vector> <fmt/format.h>)
set(morvel_pch_catalog ${morvel_pch_base}
  [["common/result.h"]] [["common/bytes.h"]] [["common/error_variant.h"]] [["common/io_error.h"]]
  [["common/calendar.h"]] [["core/core_error.h"]] [["sql/values/sql_value.h"]]
  [["sql/values/json/json_value.h"]] [["sql/ast/statement.h"]] [["sql/typed/typed_expr.h"]]
  [["sql/errors/executor_error.h"]] [["sql/errors/storage_error.h"]]
  [["sql/catalog/catalog_metadata.h"]])
set(morvel_pch_planner ${morvel_pch_catalog}
  [["sql/storage/table_storage.h"]] [["sql/planner/logical_plan.h"]] [["sql/planner/planner.h"]])
# Not the query plan's header: it brings <filesystem> and with it std::quoted, which argument-
# dependent lookup then prefers to a file's own quoted(std::string_view) for a std::string.
set(morvel_pch_executor ${morvel_pch_planner} [["sql/executor/sql_error.h"]])

# The level of a library by its name (the first pattern that matches).
set(morvel_pch_levels
  "^(morvel_sql_evaluator|morvel_sql_executor|morvel_sql_bulk|morvel_embedded.*|morvel_python.*|_morvel|morvel_bench_support)$" executor)

function(morvel_pch_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    morvel_pch_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# One donor per set: an object library of one empty source whose precompiled header the others
# reuse. Programs are compiled position-independent as executables (-fPIE, not -fPIC), which a
# precompiled header must agree with.
function(morvel_pch_donor name kind headers)
  set(src ${CMAKE_BINARY_DIR}/morvel_pch/${name}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "")
  endif()
  add_library(${name} OBJECT ${src})
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  if(kind STREQUAL "exe")
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIE)
  endif()
  target_link_libraries(${name} PRIVATE fmt::fmt)
  target_precompile_headers(${name} PRIVATE ${headers})
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER
      "sh;${CMAKE_SOURCE_DIR}/cmake/fresh_pch.sh;${CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()
endfunction()

# Whether `target` links fmt::fmt, directly or through the libraries it links (into `out`).
function(morvel_pch_links_fmt target out)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL "fmt::fmt")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(type ${t} TYPE)
    set(libs "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND libs ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND libs ${iface})
    endif()
    foreach(lib ${libs})
      if(NOT lib MATCHES "[$<>]")
        list(APPEND pending ${lib})
      endif()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

function(morvel_precompiled_headers)
  if(NOT MORVEL_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  morvel_pch_targets(${CMAKE_SOURCE_DIR} targets)
  set(used "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(imported ${target} IMPORTED)
    if(imported OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(srcs ${target} SOURCES)
    list(FILTER srcs INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    get_target_property(libs ${target} LINK_LIBRARIES)
    # Options beyond the ones every target gets (add_compile_options).
    get_target_property(options ${target} COMPILE_OPTIONS)
    get_target_property(dir ${target} SOURCE_DIR)
    get_property(common_options DIRECTORY ${dir} PROPERTY COMPILE_OPTIONS)
    if(options AND common_options)
      list(REMOVE_ITEM options ${common_options})
    endif()
    set(test_code FALSE)
    if("GTest::gtest" IN_LIST libs AND
       (type STREQUAL "EXECUTABLE" OR target MATCHES "_test_support$"))
      set(test_code TRUE)
      # The test code's own level (morvel_area_tests, morvel_test_support) is the test donor's.
      list(REMOVE_ITEM options "$<$<CONFIG:Release>:-O1>" "-fPIE" ${MORVEL_TEST_CODE_OPTIONS})
    endif()
    if(NOT srcs OR options OR target MATCHES "^morvel_parser$|^morvel_sql_parser$")
      continue()
    endif()
    morvel_pch_links_fmt(${target} links_fmt)
    if(NOT links_fmt)
      continue()
    endif()
    if(test_code)
      set(donor morvel_pch_test)
    elseif(type STREQUAL "EXECUTABLE")
      set(donor morvel_pch_program)
    else()
      set(donor morvel_pch_base)
      set(levels ${morvel_pch_levels})
      while(levels)
        list(POP_FRONT levels pattern level)
        if(target MATCHES "${pattern}")
          set(donor morvel_pch_${level})
          break()
        endif()
      endwhile()
    endif()
    if(NOT donor IN_LIST used)
      list(APPEND used ${donor})
      if(donor STREQUAL "morvel_pch_test")
        morvel_pch_donor(${donor} exe "${morvel_pch_executor};<gtest/gtest.h>;<gmock/gmock.h>")
        target_link_libraries(${donor} PRIVATE GTest::gtest GTest::gmock)
        target_compile_options(${donor} PRIVATE $<$<CONFIG:Release>:-O1> ${MORVEL_TEST_CODE_OPTIONS})
      elseif(donor STREQUAL "morvel_pch_program")
        morvel_pch_donor(${donor} exe "${morvel_pch_executor}")
      else()
        string(REPLACE "morvel_pch_" "" level ${donor})
        morvel_pch_donor(${donor} lib "${morvel_pch_${level}}")
      endif()
    endif()
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endforeach()
endfunction()
