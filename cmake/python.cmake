# Python for the extension module and the Python tests: the interpreter of the project's virtual
# environment (.venv/, made by scripts/install-deps.sh), so the module builds for the interpreter
# and the packages the tests use. -DPython_EXECUTABLE=... picks another one; `pip install .`
# passes the interpreter it runs under.
if(NOT Python_EXECUTABLE AND EXISTS ${CMAKE_SOURCE_DIR}/.venv/bin/python)
  set(Python_EXECUTABLE ${CMAKE_SOURCE_DIR}/.venv/bin/python)
endif()
# Development.Embed only for the binding layer's C++ tests, which start an interpreter of their own.
find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)
execute_process(COMMAND ${Python_EXECUTABLE} -c "import sys; print(sys.base_prefix)"
  OUTPUT_VARIABLE MORVEL_PYTHON_HOME OUTPUT_STRIP_TRAILING_WHITESPACE)
message(STATUS "Python ${Python_VERSION}: ${Python_EXECUTABLE} (home ${MORVEL_PYTHON_HOME})")

# morvel_python_module(NAME SOURCES... [MAP version-script])
#   The extension module NAME.abi3.so, built against the limited API of Python 3.11, so one
#   binary serves 3.11 and every later version. Installed beside pyarrow, it finds Arrow's
#   libraries in pyarrow's folder ($ORIGIN/pyarrow); in the build tree, in .venv's pyarrow.
function(morvel_python_module name)
  cmake_parse_arguments(ARG "" "MAP" "" ${ARGN})
  add_library(${name} MODULE ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE Python::Module)
  target_compile_definitions(${name} PRIVATE Py_LIMITED_API=0x030B0000)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".abi3.so"
    INSTALL_RPATH "$ORIGIN/pyarrow")
  if(ARG_MAP)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${ARG_MAP})
    target_link_options(${name} PRIVATE -Wl,--version-script=${ARG_MAP})
  endif()
endfunction()
