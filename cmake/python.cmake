# Python for the extension module and the Python tests: the interpreter of the project's virtual
# environment (.venv/, made by scripts/install-deps.sh), so the module builds for the interpreter
# and the numpy the tests use. -DPython_EXECUTABLE=... picks another one.
if(NOT Python_EXECUTABLE AND EXISTS ${CMAKE_SOURCE_DIR}/.venv/bin/python)
  set(Python_EXECUTABLE ${CMAKE_SOURCE_DIR}/.venv/bin/python)
endif()
find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module NumPy)
message(STATUS "Python ${Python_VERSION}: ${Python_EXECUTABLE}, numpy ${Python_NumPy_VERSION}: ${Python_NumPy_INCLUDE_DIRS}")

# morvel_python_module(NAME SOURCES...)
#   The extension module NAME.abi3.so, built against the limited API of Python 3.11, so one
#   binary serves 3.11 and every later version.
function(morvel_python_module name)
  add_library(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE Python::Module)
  target_compile_definitions(${name} PRIVATE Py_LIMITED_API=0x030B0000)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".abi3.so")
endfunction()
