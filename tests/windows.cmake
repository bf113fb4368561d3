# The suite for the Windows build, cross-built with mingw-w64 and run under
# Wine (scripts/windows.sh). GoogleTest is built from the sources of
# Debian's googletest package with the same compiler.
#
# The test files here are those that use only the C interface, the
# platform interface and the helper-process support; the others drive POSIX
# directly (fork, signals, uid drops, flock, /dev/shm, file modes, rlimits,
# the tool's terminal and pipes) and are left out of this build.
set(KELVO_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${KELVO_GTEST_SOURCE} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(KELVO_WINDOWS_TESTS
  area_identity_test.cc bindings_test.cc change_feed_process_test.cc change_feed_test.cc
  containers_test.cc fields_test.cc file_of_database_test.cc format_fixture_test.cc handle_test.cc index_test.cc
  changes_test.cc cpp_bound_test.cc cpp_live_test.cc catalog_test.cc live_values_test.cc
  loaded_thread_test.cc lookup_test.cc module_test.cc schema_test.cc write_fields_test.cc
  history_test.cc history_ring_test.cc history_process_test.cc cpp_history_test.cc
  windows/platform_win32_test.cc)
set(KELVO_WINDOWS_HELPERS feed_child fields_child history_child kelvo_child torn_child
  unload_child)

foreach(name ${KELVO_WINDOWS_HELPERS})
  add_executable(${name} helpers/${name}.cc)
  target_link_libraries(${name} PRIVATE kelvo_internal)
endforeach()

# Programs that use kelvo.dll the way applications do; the DLL is copied
# beside them, where Windows looks first.
foreach(name exit_atexit exit_static)
  file(GLOB src consumers/${name}.c*)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE kelvo)
  list(APPEND KELVO_WINDOWS_HELPERS ${name})
endforeach()
add_custom_target(kelvo_dll_beside_tests ALL
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kelvo> ${CMAKE_CURRENT_BINARY_DIR}
  DEPENDS kelvo)
list(APPEND KELVO_WINDOWS_HELPERS kelvo_dll_beside_tests)

add_executable(kelvo_tests ${KELVO_WINDOWS_TESTS} c_header_check.c)
target_link_libraries(kelvo_tests PRIVATE kelvo_internal gtest_main)
target_include_directories(kelvo_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(kelvo_tests PRIVATE
  KELVO_HELPER_DIR="${CMAKE_CURRENT_BINARY_DIR}"
  KELVO_SHARED_LIBRARY="$<TARGET_FILE:kelvo>"
  KELVO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
  KELVO_EXPORTS_DEF="${PROJECT_SOURCE_DIR}/src/kelvo.def")
add_dependencies(kelvo_tests ${KELVO_WINDOWS_HELPERS} kelvo)
# The value codec is built with the tool.
if(TARGET kelvo_codec)
  target_sources(kelvo_tests PRIVATE codec/codec_test.cc codec/schema_file_test.cc)
  target_link_libraries(kelvo_tests PRIVATE kelvo_codec)
endif()
# Run under the toolchain's emulator (wine64).
add_test(NAME kelvo_tests COMMAND kelvo_tests)
set_tests_properties(kelvo_tests PROPERTIES TIMEOUT 600)
