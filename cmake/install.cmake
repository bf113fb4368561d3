# Installing Kelvo: the shared library with its SOVERSION link, the headers,
# the kelvo command, a CMake package (find_package(Kelvo CONFIG) gives
# Kelvo::kelvo) and a pkg-config file. Both package files are relocatable,
# so an installed tree works wherever it is moved.
include(CMakePackageConfigHelpers)

set(KELVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kelvo)

install(TARGETS kelvo EXPORT KelvoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kelvo
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
if(TARGET kelvo_tool)
  install(TARGETS kelvo_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT KelvoTargets
  NAMESPACE Kelvo::
  FILE KelvoTargets.cmake
  DESTINATION ${KELVO_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KelvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KelvoConfig.cmake
  INSTALL_DESTINATION ${KELVO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KelvoConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/KelvoConfig.cmake
  ${PROJECT_BINARY_DIR}/KelvoConfigVersion.cmake
  DESTINATION ${KELVO_CMAKE_DIR})

# pkg-config finds the prefix from where the .pc file lies.
set(KELVO_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${KELVO_PC_DIR}")
  set(KELVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  string(REGEX REPLACE "[^/]+" ".." KELVO_PC_UP "${KELVO_PC_DIR}")
  set(KELVO_PC_PREFIX "\${pcfiledir}/${KELVO_PC_UP}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KELVO_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(KELVO_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kelvo.pc.in ${PROJECT_BINARY_DIR}/kelvo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kelvo.pc DESTINATION ${KELVO_PC_DIR})

# What `cmake --install` installs, and the example programs: the build of
# scripts/demo.sh, which leaves the tests out. Made once every directory
# has made its targets; a directory that installs a target of its own adds
# it to the global property KELVO_PRODUCT_TARGETS.
function(kelvo_add_product_target)
  get_property(targets GLOBAL PROPERTY KELVO_PRODUCT_TARGETS)
  list(APPEND targets kelvo)
  foreach(target kelvo_tool kelvo_python kelvo_author kelvo_consumer kelvo_plant)
    if(TARGET ${target})
      list(APPEND targets ${target})
    endif()
  endforeach()
  add_custom_target(kelvo_product DEPENDS ${targets})
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kelvo_add_product_target)
