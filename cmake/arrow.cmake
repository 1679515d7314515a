# The Arrow C++ dependency: Arrow, Arrow compute, Acero, Parquet and Arrow dataset (the CSV reader
# is inside libarrow), taken from the pinned pyarrow of the interpreter found by python.cmake, so
# the engine and the Python module load the very libraries pyarrow loads. The wheel ships only
# versioned names (libarrow.so.2500, no libarrow.so), so each library is an imported target at its
# full path with that soname.
#
#   morvel_arrow (alias morvel::arrow): link it PRIVATE from a library whose .cpp files include
#   Arrow headers; its headers come in as SYSTEM includes (no warnings from them), and binaries
#   get the wheel's folder as their build rpath. Arrow is started by morvel_common_arrow
#   (common/arrow/arrow_runtime.h), never by hand.
#
# The wheel is built with the new libstdc++ ABI (_GLIBCXX_USE_CXX11_ABI=1), as is this tree.
execute_process(
  COMMAND ${Python_EXECUTABLE} -c
    "import pyarrow as pa; print(pa.get_include()); print(pa.get_library_dirs()[0]); print(pa.__version__)"
  OUTPUT_VARIABLE arrow_out RESULT_VARIABLE arrow_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT arrow_rc EQUAL 0)
  message(FATAL_ERROR "Arrow: pyarrow cannot be imported by ${Python_EXECUTABLE} (make deps installs it)")
endif()
string(REPLACE "\n" ";" arrow_out "${arrow_out}")
list(GET arrow_out 0 MORVEL_ARROW_INCLUDE_DIR)
list(GET arrow_out 1 MORVEL_ARROW_LIBRARY_DIR)
list(GET arrow_out 2 MORVEL_ARROW_VERSION)
# A pyarrow outside the checkout is, for `pip install .`, the build environment pip makes afresh,
# in a new folder, for every install: its headers are reached through a link in the build tree,
# so that the compile commands stay the same from one install to the next and ccache serves them.
cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${MORVEL_ARROW_INCLUDE_DIR}" NORMALIZE arrow_in_checkout)
if(NOT arrow_in_checkout)
  file(CREATE_LINK ${MORVEL_ARROW_INCLUDE_DIR} ${CMAKE_BINARY_DIR}/pyarrow-include SYMBOLIC)
  set(MORVEL_ARROW_INCLUDE_DIR ${CMAKE_BINARY_DIR}/pyarrow-include)
endif()
set(MORVEL_ARROW_INCLUDE_DIR ${MORVEL_ARROW_INCLUDE_DIR} CACHE INTERNAL "")
set(MORVEL_ARROW_LIBRARY_DIR ${MORVEL_ARROW_LIBRARY_DIR} CACHE INTERNAL "")

add_library(morvel_arrow INTERFACE)
add_library(morvel::arrow ALIAS morvel_arrow)
target_include_directories(morvel_arrow SYSTEM INTERFACE ${MORVEL_ARROW_INCLUDE_DIR})
set(arrow_found)
foreach(name arrow arrow_compute arrow_acero parquet arrow_dataset)
  # The soname form: lib<name>.so.<major><minor>, e.g. libarrow.so.2500.
  file(GLOB candidates ${MORVEL_ARROW_LIBRARY_DIR}/lib${name}.so.[0-9]*)
  list(FILTER candidates INCLUDE REGEX "/lib${name}\\.so\\.[0-9]+$")
  if(NOT candidates)
    message(FATAL_ERROR "Arrow: no lib${name}.so.N in ${MORVEL_ARROW_LIBRARY_DIR}")
  endif()
  list(GET candidates 0 lib)
  get_filename_component(soname ${lib} NAME)
  add_library(morvel_arrow_${name} SHARED IMPORTED)
  set_target_properties(morvel_arrow_${name} PROPERTIES
    IMPORTED_LOCATION ${lib} IMPORTED_SONAME ${soname})
  target_link_libraries(morvel_arrow INTERFACE morvel_arrow_${name})
  list(APPEND arrow_found ${soname})
endforeach()
message(STATUS "Arrow: pyarrow ${MORVEL_ARROW_VERSION} in ${MORVEL_ARROW_LIBRARY_DIR}: ${arrow_found}")
