# Installs a build tree into a fresh prefix, then builds and runs outside
# consumers against it (through find_package, in C++ with the containers and
# with kelvo.hpp; through pkg-config, in C), the installed kelvo command and,
# when it was built, the installed Python package.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DC_COMPILER=... -DGENERATOR=...
#         [-DCXX_COMPILER=...] [-DPYTHON=... -DPYTHON_SITE=... [-DPYTHON_PRELOAD=...]]
#         -P install_test.cmake
foreach(var BUILD_DIR SOURCE_DIR C_COMPILER GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_test.cmake needs -D${var}=...")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  message(STATUS "ok: ${ARGV0} ${ARGV1} ${ARGV2}")
endfunction()

function(expect_file path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endfunction()

string(RANDOM LENGTH 12 tag)
set(work "${BUILD_DIR}/install-test-${tag}")
set(prefix "${work}/prefix")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
# A library built with sanitizers pulls their runtime in after the program's.
set(ENV{ASAN_OPTIONS} "verify_asan_link_order=0:detect_leaks=0")

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

expect_file("${prefix}/include/kelvo/kelvo.h")
expect_file("${prefix}/include/kelvo/containers.h")
expect_file("${prefix}/include/kelvo/kelvo.hpp")
expect_file("${prefix}/bin/kelvo")
file(GLOB_RECURSE configs "${prefix}/*/KelvoConfig.cmake")
file(GLOB_RECURSE pcs "${prefix}/*/kelvo.pc")
file(GLOB_RECURSE sonames "${prefix}/*/libkelvo.so.[0-9]")
file(GLOB_RECURSE devlinks "${prefix}/*/libkelvo.so")
foreach(list configs pcs sonames devlinks)
  if(NOT ${list})
    message(FATAL_ERROR "nothing installed for ${list} under ${prefix}")
  endif()
endforeach()
list(GET sonames 0 soname)
if(NOT IS_SYMLINK "${soname}")
  message(FATAL_ERROR "${soname} should be the SOVERSION link")
endif()

# find_package
set(fp "${work}/find_package")
set(cxx_arg "")
if(DEFINED CXX_COMPILER)
  set(cxx_arg "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
endif()
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/cmake/consumers/find_package" -B "${fp}"
    -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${prefix}" ${cxx_arg})
run(${CMAKE_COMMAND} --build "${fp}")
run("${fp}/consumer" "${work}/find_package.kelvo")

# find_package, through the C++ header
set(fpcpp "${work}/find_package_cpp")
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/cmake/consumers/find_package_cpp" -B "${fpcpp}"
    -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${prefix}" ${cxx_arg})
run(${CMAKE_COMMAND} --build "${fpcpp}")
run("${fpcpp}/consumer" "${work}/find_package_cpp.kelvo")

# pkg-config
list(GET pcs 0 pc)
get_filename_component(pcdir "${pc}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pcdir}")
execute_process(COMMAND pkg-config --cflags --libs kelvo
                OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND pkg-config --variable=libdir kelvo
                OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT IS_DIRECTORY "${libdir}")
  message(FATAL_ERROR "pkg-config does not find kelvo in ${pcdir} (libdir '${libdir}')")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run("${C_COMPILER}" "${SOURCE_DIR}/cmake/consumers/pkg_config/consumer.c" ${flags}
    "-Wl,-rpath,${libdir}" -o "${work}/pkg_config_consumer")
run("${work}/pkg_config_consumer" "${work}/pkg_config.kelvo")

# The installed command finds its library through its RPATH.
run("${prefix}/bin/kelvo" demo "${work}/demo" --name "Installed-${tag}")
run("${prefix}/bin/kelvo" check "${work}/demo/plant.kelvo")

# The Python package, in a site directory the interpreter takes for the
# prefix, imported from there with the library it finds through its RPATH.
if(DEFINED PYTHON)
  set(site "${prefix}/${PYTHON_SITE}")
  foreach(file __init__.py __init__.pyi py.typed)
    expect_file("${site}/kelvo/${file}")
  endforeach()
  file(WRITE "${work}/installed.py" [=[
import os, site, sys
where, prefix, path = sys.argv[1:]
assert os.path.realpath(where) in map(os.path.realpath, site.getsitepackages([prefix])), where
import importlib.util
import kelvo
assert os.path.realpath(kelvo.__file__).startswith(os.path.realpath(where)), kelvo.__file__
with kelvo.Builder("Installed-" + str(os.getpid())) as b:
    b.field("Pump", 2, type=2, size=16).field("Pump", 3, type=3, size=4)
    p = b.create("Pump", group="Intake")
    p[2], p[3] = "P-1", 1450
    b.save(path)
with kelvo.open(path, types={"3": "i32"}) as db:
    db["p-1"][3] += 50
    assert db["P-1"][3] == 1500
    if importlib.util.find_spec("numpy") is None:  # columns need it, the rest does not
        print("installed kelvo module: ok (no NumPy here: columns not tried)")
        sys.exit(0)
    assert db.group("Intake").column(3).tolist() == [1500]
print("installed kelvo module: ok")
]=])
  set(ENV{PYTHONPATH} "${site}")
  set(ENV{PYTHONDONTWRITEBYTECODE} 1)
  if(DEFINED PYTHON_PRELOAD)
    set(ENV{LD_PRELOAD} "${PYTHON_PRELOAD}")
  endif()
  run("${PYTHON}" "${work}/installed.py" "${site}" "${prefix}" "${work}/python.kelvo")
  unset(ENV{LD_PRELOAD})
endif()

file(REMOVE_RECURSE "${work}")
