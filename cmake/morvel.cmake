# Build helpers shared by the areas.
#
# morvel_component(AREA COMP [DIR PATH] [EXCLUDE SUBDIR...] [DEPS ...])
#   Static library morvel_<AREA>_<COMP> from <AREA>/<COMP>/**/*.cpp, or <AREA>/<PATH>/**/*.cpp
#   for a component nested in another's folder; EXCLUDE leaves out the subfolders that are
#   components of their own (an INTERFACE
#   library when the folder has no sources yet). Test files <AREA>/tests/<COMP>/**/*_test.cpp
#   join the area's single test binary; with MORVEL_DEV_TESTS they also get a binary of
#   their own, <AREA>_<COMP>_tests, so one component can be built and tested alone. The other
#   .cpp files there are test support (harnesses, builders, fixtures' bodies): see below.
# morvel_area_tests(AREA)
#   The link target morvel_<AREA> (every component of the area) and the area's GoogleTest
#   binary <AREA>_tests, registered with CTest. The area's test support files (every .cpp under
#   <AREA>/tests/ not named *_test.cpp) form the static library morvel_<AREA>_test_support,
#   which the area's test binaries link: a helper defined in a header was compiled again in
#   every unity batch that used it (under the sanitizers, seconds each), and defined out of line
#   it is compiled once, with the same flags as the tests.
# morvel_gtest(TARGET)
#   Registers the GoogleTest binary TARGET with CTest. By default each test case is a CTest
#   test of its own, so that `ctest -j` spreads the cases of one binary over the cores and
#   `ctest -R` picks single cases; the list is read from the binary when ctest starts. With
#   MORVEL_TEST_SHARDS=N the binary is instead run as up to N shards (GoogleTest's own
#   sharding, one process per shard, at most one shard per four test files): a sanitizer
#   binary takes some 0.2 s to start, which per case cost more than most cases themselves.
#   With MORVEL_TESTS=checks only the test files whose checks are stronger outside the
#   sanitizers stay in TARGET (they test __SANITIZE_ADDRESS__ or MORVEL_SANITIZED_BUILD, or run
#   children under common/testing/child_process.h's address-space caps: resident-set bounds,
#   address-space caps, full-size runs); a binary left without any is not built. CI's
#   release build uses it, so the test code is compiled once, under the sanitizers, and the
#   release build runs what only it can check.

include(GoogleTest)

set(MORVEL_TESTS "all" CACHE STRING
  "Test code in this build: all, or checks (only what differs outside the sanitizers)")
set_property(CACHE MORVEL_TESTS PROPERTY STRINGS all checks)
set(MORVEL_TEST_SHARDS "0" CACHE STRING
  "CTest tests per GoogleTest binary: 0 registers each case, N runs it as up to N shards")

function(morvel_gtest target)
  # Test code needs no -O2: -O1 compiles it a sixth faster; the libraries it tests keep -O2.
  # Every test binary gets it, as the shared test precompiled header (cmake/pch.cmake) is built
  # at it too: g++ 12 crashes (ipa-cp) compiling -O2 test files over that -O1 header.
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1> ${MORVEL_TEST_CODE_OPTIONS})
  if(MORVEL_TESTS STREQUAL "checks")
    get_target_property(srcs ${target} SOURCES)
    get_target_property(src_dir ${target} SOURCE_DIR)
    set(kept "")
    foreach(src ${srcs})
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${src_dir} OUTPUT_VARIABLE path)
      file(STRINGS ${path} marks
        REGEX "__SANITIZE_ADDRESS__|MORVEL_SANITIZED_BUILD|testing/child_process.h")
      if(marks)
        list(APPEND kept ${src})
      endif()
    endforeach()
    if(NOT kept)
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      return()
    endif()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  endif()
  if(MORVEL_TEST_SHARDS GREATER 0)
    get_target_property(srcs ${target} SOURCES)
    list(LENGTH srcs files)
    math(EXPR shards "(${files} + 3) / 4")
    if(shards GREATER MORVEL_TEST_SHARDS)
      set(shards ${MORVEL_TEST_SHARDS})
    endif()
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${target}.shard${i} COMMAND ${target} --gtest_brief=1)
      set_tests_properties(${target}.shard${i} PROPERTIES ENVIRONMENT
        "MORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
    endforeach()
    return()
  endif()
  gtest_discover_tests(${target}
    EXTRA_ARGS --gtest_brief=1
    PROPERTIES ENVIRONMENT "MORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120)
endfunction()

# morvel_test_support(NAME SOURCES...)
#   A static library of test support code, built only for the test binaries that link it, at
#   the test code's flags: position-independent as executables (-fPIE, as the test binaries and
#   the test precompiled header, which it shares) and -O1 in release.
function(morvel_test_support name)
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${ARGN})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE -fPIE $<$<CONFIG:Release>:-O1> ${MORVEL_TEST_CODE_OPTIONS})
  target_link_libraries(${name} PUBLIC GTest::gtest GTest::gmock)
endfunction()

function(morvel_component area comp)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;EXCLUDE" ${ARGN})
  set(lib morvel_${area}_${comp})
  set(dir ${comp})
  if(ARG_DIR)
    set(dir ${ARG_DIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${area}/${dir}/*.cpp)
  foreach(sub ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${area}/${dir}/${sub}/")
  endforeach()
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY MORVEL_${area}_LIBS ${lib})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${area}/tests/${comp}/*.cpp)
  set(support ${tests})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  list(FILTER support EXCLUDE REGEX "_test\\.cpp$")
  if(support)
    set_property(GLOBAL APPEND PROPERTY MORVEL_${area}_TEST_SUPPORT ${support})
  endif()
  if(tests)
    set_property(GLOBAL APPEND PROPERTY MORVEL_${area}_TESTS ${tests})
    if(MORVEL_DEV_TESTS)
      add_executable(${area}_${comp}_tests ${tests})
      target_link_libraries(${area}_${comp}_tests PRIVATE ${lib} GTest::gtest GTest::gtest_main GTest::gmock
        $<TARGET_NAME_IF_EXISTS:morvel_${area}_test_support>)
      target_compile_options(${area}_${comp}_tests PRIVATE $<$<CONFIG:Release>:-O1>
        ${MORVEL_TEST_CODE_OPTIONS})
    endif()
  endif()
endfunction()

function(morvel_area_tests area)
  get_property(libs GLOBAL PROPERTY MORVEL_${area}_LIBS)
  # The whole area as one link target.
  add_library(morvel_${area} INTERFACE)
  target_link_libraries(morvel_${area} INTERFACE ${libs})
  get_property(tests GLOBAL PROPERTY MORVEL_${area}_TESTS)
  get_property(support GLOBAL PROPERTY MORVEL_${area}_TEST_SUPPORT)
  file(GLOB top CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${area}/tests/*.cpp)
  foreach(src ${top})
    if(src MATCHES "_test\\.cpp$")
      list(APPEND tests ${src})
    else()
      list(APPEND support ${src})
    endif()
  endforeach()
  if(NOT tests)
    return()
  endif()
  add_executable(${area}_tests ${tests})
  target_link_libraries(${area}_tests PRIVATE ${libs} GTest::gtest GTest::gtest_main GTest::gmock)
  if(support)
    morvel_test_support(morvel_${area}_test_support ${support})
    target_link_libraries(morvel_${area}_test_support PUBLIC ${libs})
    target_link_libraries(${area}_tests PRIVATE morvel_${area}_test_support)
  endif()
  morvel_gtest(${area}_tests)
endfunction()
