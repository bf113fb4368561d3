# Every statement of Kelvo's version agrees with kelvo.h's macros, its one
# source: the macros among themselves, the CMake project, the library's
# file name, `kelvo --version`, the CMake package's version file,
# pkg-config's file and the Python package.
#
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DPROJECT_VERSION=... -DLIBRARY=...
#         [-DTOOL=...] [-DPYTHON=... -DPYTHON_PATH=...] -P version_test.cmake
set(problems "")
macro(expect what actual)
  if(NOT "${actual}" STREQUAL "${version}")
    string(APPEND problems "\n  ${what}: \"${actual}\", not \"${version}\"")
  endif()
endmacro()

file(STRINGS ${SOURCE_DIR}/include/kelvo/kelvo.h lines REGEX "^#define KELVO_VERSION_")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "KELVO_VERSION_${part} ([0-9]+)" found "${lines}")
  set(${part} ${CMAKE_MATCH_1})
endforeach()
set(version ${MAJOR}.${MINOR}.${PATCH})
string(REGEX MATCH "KELVO_VERSION_STRING \"([^\"]*)\"" found "${lines}")
expect("KELVO_VERSION_STRING" "${CMAKE_MATCH_1}")
expect("project(Kelvo VERSION)" "${PROJECT_VERSION}")

get_filename_component(library ${LIBRARY} NAME)
string(REGEX REPLACE "^libkelvo\\.so\\." "" library "${library}")
expect("the library's file name" "${library}")

if(TOOL)
  execute_process(COMMAND ${TOOL} --version OUTPUT_VARIABLE said OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "^kelvo " "" said "${said}")
  expect("kelvo --version" "${said}")
endif()

# As find_package(Kelvo ${version}) reads it.
set(PACKAGE_FIND_VERSION ${version})
string(REPLACE "." ";" PACKAGE_FIND_VERSION_LIST ${version})
list(GET PACKAGE_FIND_VERSION_LIST 0 PACKAGE_FIND_VERSION_MAJOR)
include(${BUILD_DIR}/KelvoConfigVersion.cmake)
expect("KelvoConfigVersion.cmake" "${PACKAGE_VERSION}")
if(NOT PACKAGE_VERSION_EXACT)
  string(APPEND problems "\n  KelvoConfigVersion.cmake does not take ${version} as exact")
endif()

file(STRINGS ${BUILD_DIR}/kelvo.pc said REGEX "^Version: ")
string(REGEX REPLACE "^Version: " "" said "${said}")
expect("kelvo.pc" "${said}")

file(STRINGS ${SOURCE_DIR}/python/kelvo/__init__.py said REGEX "^__version__ = ")
string(REGEX REPLACE "^__version__ = \"(.*)\".*" "\\1" said "${said}")
expect("python/kelvo/__init__.py" "${said}")
if(PYTHON)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PYTHON_PATH} PYTHONDONTWRITEBYTECODE=1
                          ${PYTHON} -c "import kelvo; print(kelvo.__version__)"
                  OUTPUT_VARIABLE said OUTPUT_STRIP_TRAILING_WHITESPACE)
  expect("kelvo.__version__" "${said}")
endif()

if(problems)
  message(FATAL_ERROR "the version is ${version} (kelvo.h), but:${problems}")
endif()
message(STATUS "version ${version} everywhere")
