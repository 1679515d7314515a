# Opt-in build check (-DMORVEL_ARROW_PROBE=ON): probe/arrow_probe.cpp compiled with this
# project's compiler and flags and linked against the Arrow C++ and Parquet C++ libraries shipped
# inside the pinned pyarrow of .venv/. The libraries carry a version suffix and no plain .so
# name, so they are linked by full path; the installed package is never written to.
execute_process(
  COMMAND ${Python_EXECUTABLE} -c
    "import pyarrow as pa; print(pa.get_include()); print(pa.get_library_dirs()[0]); print(pa.__version__)"
  OUTPUT_VARIABLE arrow_out RESULT_VARIABLE arrow_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT arrow_rc EQUAL 0)
  message(FATAL_ERROR "MORVEL_ARROW_PROBE: pyarrow cannot be imported by ${Python_EXECUTABLE}")
endif()
string(REPLACE "\n" ";" arrow_out "${arrow_out}")
list(GET arrow_out 0 MORVEL_ARROW_INCLUDE)
list(GET arrow_out 1 MORVEL_ARROW_LIBDIR)
list(GET arrow_out 2 MORVEL_ARROW_VERSION)

set(arrow_libs)
foreach(name arrow arrow_compute parquet)
  # The soname form: lib<name>.so.<major><minor>, e.g. libarrow.so.2500.
  file(GLOB found ${MORVEL_ARROW_LIBDIR}/lib${name}.so.[0-9]*)
  list(FILTER found INCLUDE REGEX "/lib${name}\\.so\\.[0-9]+$")
  if(NOT found)
    message(FATAL_ERROR "MORVEL_ARROW_PROBE: no lib${name}.so.N in ${MORVEL_ARROW_LIBDIR}")
  endif()
  list(GET found 0 lib)
  list(APPEND arrow_libs ${lib})
endforeach()
message(STATUS "Arrow probe: pyarrow ${MORVEL_ARROW_VERSION}, ${arrow_libs}")

add_executable(arrow_probe ${CMAKE_SOURCE_DIR}/probe/arrow_probe.cpp)
# The Arrow headers are someone else's: no warnings from them.
target_include_directories(arrow_probe SYSTEM PRIVATE ${MORVEL_ARROW_INCLUDE})
target_link_libraries(arrow_probe PRIVATE ${arrow_libs})
set_target_properties(arrow_probe PROPERTIES BUILD_RPATH ${MORVEL_ARROW_LIBDIR})
add_test(NAME arrow_probe COMMAND arrow_probe ${CMAKE_CURRENT_BINARY_DIR}/arrow_probe.parquet)
