# Cross-building for Windows: CLI11 and nlohmann-json are header-only, so the
# build host's copies serve. Only their own directories are put on the
# include path (through links), never the host's /usr/include itself.
set(_kelvo_host_include ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_kelvo_host_include})
foreach(_dir CLI nlohmann)
  if(NOT EXISTS /usr/include/${_dir})
    message(FATAL_ERROR "/usr/include/${_dir} is missing: install the host's CLI11 and nlohmann-json")
  endif()
  file(CREATE_LINK /usr/include/${_dir} ${_kelvo_host_include}/${_dir} SYMBOLIC)
endforeach()
foreach(_target CLI11::CLI11 nlohmann_json::nlohmann_json)
  if(NOT TARGET ${_target})
    add_library(${_target} INTERFACE IMPORTED GLOBAL)
    set_target_properties(${_target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_kelvo_host_include})
  endif()
endforeach()
